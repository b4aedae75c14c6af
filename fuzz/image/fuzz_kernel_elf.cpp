// Any byte string given to the packing command as a kernel is refused with a message or packed;
// it never reads outside the file. A refusal quotes the file's bytes only as printable text, and
// a packed payload keeps the rules the unpacker relies on: its relocation table names each word
// once, ascending, wholly inside the file-backed image, which ends at or before the table. The
// image checker, given that payload and its relocation_limit, passes it and derives the same
// layout: the two share one rule set.
#include <string>

#include "tools/kernel_check.h"
#include "tools/kernel_container.h"

namespace {

bool same_layout(const kernel_layout& a, const kernel_layout& b) {
  return a.loadable_segments == b.loadable_segments && a.entry_offset == b.entry_offset &&
         a.memory_end == b.memory_end && a.relocation_limit == b.relocation_limit &&
         a.main_code_span == b.main_code_span && a.extra_code_offset == b.extra_code_offset &&
         a.extra_code_span == b.extra_code_span && a.elf_bytes == b.elf_bytes;
}

}  // namespace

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
    // The packing command leaves the heap's bound to the check it runs on the assembled image.
    kernel_facts facts;
    std::string problem = check_unpacked_kernel(payload.unpacked, payload.relocation_limit, facts);
    const bool heap_bound = problem.find(program_headers_no_room_message) != std::string::npos;
    if (!heap_bound && (!problem.empty() || !same_layout(facts, payload) || facts.relocations != payload.relocation_count))
      __builtin_trap();
  } catch (const tool_error& e) {
    for (const char* c = e.what(); *c; ++c)
      if (*c < 0x20 || *c >= 0x7F) __builtin_trap();
  }
  return 0;
}
