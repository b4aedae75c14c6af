// unpack_kernel_image into a region of exactly the decoded length. The first input byte chooses
// what the rest is: bit 0 clear, the compressed kernel itself (as the image carries it, trailer
// included); bit 0 set, the unpacked kernel, which is coded here as literals so that every input
// reaches the ELF and relocation steps. The other bits place relocation_limit below the end of
// the decoded bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "decompressor/unpack_heap.h"
#include "tests/decompressor/machine_double.h"
#include "tests/lzma/lzma_stream_builder.h"

build_sizes_record build_sizes;
u32 relocation_limit;
u8 packed_kernel[1 << 18];

namespace {
constexpr u32 region_size = 0x10000;
void ignore_report(const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 1 || size > region_size) return 0;
  const u8 mode = data[0];
  std::vector<u8> rest(data + 1, data + size);
  std::vector<u8> packed;
  u32 unpacked_length = region_size;
  if (mode & 1) {
    lzma_stream_builder b(3, 0, 2, 64u << 20, ~0ull);
    for (u8 byte : rest) b.literal(byte);
    packed = b.end_marker().finish();
    unpacked_length = u32(rest.size());
    for (int i = 0; i < 4; ++i) packed.push_back(u8(unpacked_length >> (8 * i)));
  } else {
    // The sizes the image would carry for this kernel: its trailer, as far as the region holds.
    packed = rest;
    if (packed.size() >= 4) {
      u32 trailer;
      std::memcpy(&trailer, packed.data() + packed.size() - 4, 4);
      if (trailer < unpacked_length) unpacked_length = trailer;
    }
  }
  if (packed.size() > sizeof packed_kernel) return 0;
  // An empty kernel has no data to copy (and memcpy may not be given its null pointer).
  if (!packed.empty()) std::memcpy(packed_kernel, packed.data(), packed.size());
  build_sizes = {};
  build_sizes.unpack_area_size = region_size;
  build_sizes.unpacked_length = unpacked_length;
  build_sizes.packed_kernel_length = u32(packed.size());
  // The build keeps relocation_limit at or below the start of the relocation table, so that the
  // four bytes a relocation at the limit writes lie in the decoded bytes.
  const u32 reach = unpacked_length >= 4 ? unpacked_length - 4 : 0;
  const u32 below = u32(mode >> 1) * 4;
  relocation_limit = reach > below ? reach - below : 0;

  // The console stays off (no screen size), so a halt touches nothing of the machine double but
  // its count; clearing its 1 MiB of fake memory on every input would only slow the run.
  static bool machine_ready = (reset_machine_double(), true);
  (void)machine_ready;
  unpack_heap_start = unpack_heap_limit = unpack_heap_next = 0;
  unpack_heap_live = 0;
  // Only the decoded length is allocated, while unpack_area_size claims more: on the in-place roads
  // the rest of the working area holds the compressed kernel and the running decompressor, so a
  // write past the decoded bytes is a fault the sanitizer must see.
  u8* region = static_cast<u8*>(std::calloc(1, unpacked_length != 0 ? unpacked_length : 1));
  try {
    unpack_kernel_image(u32(uintptr_t(region)), link_base, ignore_report);
  } catch (const machine_halt_exception&) {
  }
  std::free(region);
  return 0;
}
