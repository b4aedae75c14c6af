// Any byte string given to the packing command as a kernel is refused with a message or packed;
// it never reads outside the file. A refusal quotes the file's bytes only as printable text, and
// a packed payload keeps the rules the unpacker relies on: its relocation table names each word
// once, ascending, wholly inside the file-backed image, which ends at or before the table.
#include "tools/kernel_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes file(data, data + size);
  try {
    kernel_payload payload = prepare_kernel(file);
    if (payload.unpacked.size() != payload.elf_bytes + 4 * (uint64_t(payload.relocation_count) + 1)) __builtin_trap();
    if (payload.relocation_limit > payload.elf_bytes) __builtin_trap();
    if (get_u32(&payload.unpacked[payload.elf_bytes]) != 0) __builtin_trap();
    const uint32_t first = link_base + kernel_virtual_offset;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < payload.relocation_count; ++i) {
      uint32_t word = get_u32(&payload.unpacked[payload.elf_bytes + 4 + 4 * i]);
      if (word < first || uint64_t(word - first) + 4 > payload.relocation_limit) __builtin_trap();
      if (i && word <= previous) __builtin_trap();
      previous = word;
    }
  } catch (const tool_error& e) {
    for (const char* c = e.what(); *c; ++c)
      if (*c < 0x20 || *c >= 0x7F) __builtin_trap();
  }
  return 0;
}
