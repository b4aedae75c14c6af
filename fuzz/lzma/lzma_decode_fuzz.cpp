// lzma_decode on arbitrary streams, into output buffers of exactly the size it is told (so the
// sanitizers see any write past them): a roomy one and a small one that most streams overrun.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompressor/lzma_decoder.h"
#include "decompressor/unpack_heap.h"

namespace {
int reports;
void count_report(const char*) { ++reports; }

void decode_into(const u8* data, size_t size, u32 output_size) {
  unpack_heap_start = u32(uintptr_t(unpack_heap_area));
  unpack_heap_limit = unpack_heap_start + unpack_heap_size;
  unpack_heap_next = 0;
  unpack_heap_live = 0;
  reports = 0;
  std::vector<u8> input(data, data + size);  // exactly the stream, nothing readable beyond it
  u8* output = static_cast<u8*>(std::malloc(output_size));
  u32 produced = 0xFFFFFFFF;
  int r = lzma_decode(input.data(), s32(input.size()), no_more_input, output, output_size,
                      count_report, &produced);
  std::free(output);
  // The table goes back on every way out; a success is never reported as a failure too; the
  // count of bytes written stays inside the buffer on every way out.
  if (unpack_heap_live != 0 || (r == 0 && reports != 0) || (r != 0 && r != -1)) std::abort();
  if (produced > output_size) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size > 1 << 16) return 0;
  decode_into(data, size, 1 << 16);
  decode_into(data, size, 97);
  return 0;
}
