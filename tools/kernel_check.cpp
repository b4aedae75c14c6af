#include "tools/kernel_check.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "decompressor/kernel_unpack.h"
#include "decompressor/unpack_heap.h"

namespace {

// At link_base unpacking never reads the relocation table; any other load address makes it
// apply every entry. This is the nearest such address a loader picks (the image's alignment).
constexpr uint32_t checked_delta = 0x200000;

struct halted {
  const char* message;
};

// Unpacking on the host: a halt ends the check with its message, and the heap is the boot
// image's 64 KiB, which the decoder's probability table has left empty by then.
struct host_platform {
  bytes block;  // the program-header copy

  [[noreturn]] void halt(const char* message) { throw halted{message}; }
  void* allocate(s32 size) {
    // A block must end below the heap's limit.
    if (size < 0 || uint32_t(size) >= unpack_heap_size) return nullptr;
    block.assign(size_t(size) + 1, 0);  // a block of 0 bytes still has an address
    return block.data();
  }
  void release(void*) {}
  void move(u8* to, const u8* from, u32 length) { std::memmove(to, from, length); }
};

// The decoded kernel held to what the packing command writes: the ELF part passes its kernel
// rules, the relocation table follows it at once and names only whole words of the file-backed
// image, once each, ascending, and relocation_limit is the limit the rules derive. Fills the
// layout into facts. Every relocated word then lies inside the decoded bytes: the limit is at
// most the ELF part's length, and the table's 0 word follows that.
std::string check_payload(const uint8_t* unpacked, uint32_t length, uint32_t relocation_limit, kernel_facts& facts) {
  // The table is found as unpacking finds it: read from the end down to its 0 word.
  if (length < 4) return "the unpacked kernel's " + hex(length) + " bytes cannot end in a relocation table";
  uint32_t table = length - 4;
  while (get_u32(unpacked + table) != 0) {
    if (table < 4) return "the unpacked kernel's relocation table has no 0 word to open it";
    table -= 4;
  }
  // Read before the ELF part is, which would read the section headers it names.
  elf32_header header{};
  if (table >= sizeof header && std::memcmp(unpacked, elf_magic, sizeof elf_magic) == 0) {
    std::memcpy(&header, unpacked, sizeof header);
    if (header.e_shoff || header.e_shnum || header.e_shentsize || header.e_shstrndx)
      return "the unpacked kernel's ELF header names section headers, which the packing command cuts away";
  }
  bytes elf_part(unpacked, unpacked + table);
  try {
    static_cast<kernel_layout&>(facts) = check_kernel_layout(elf_file(elf_part, "kernel"));
  } catch (const tool_error& e) {
    return std::string("the unpacked kernel breaks a packing rule: ") + e.what();
  }
  if (facts.elf_bytes != table)
    return "the unpacked kernel's relocation table starts at " + hex(table) + ", not at " + hex(facts.elf_bytes) +
           " where its ELF header, program headers and segment bytes end";
  if (relocation_limit != facts.relocation_limit)
    return "relocation_limit " + hex(relocation_limit) + " is not " + hex(facts.relocation_limit) +
           ", the end of the file-backed part of the kernel's last loadable segment";
  uint32_t previous = 0;
  for (uint32_t at = table + 4; at < length; at += 4) {
    const uint32_t word = get_u32(unpacked + at);
    auto entry = [&] { return "relocation table entry " + hex(word) + " (at " + hex(at) + ")"; };
    if (!word_inside_file_backed_image(word, relocation_limit))
      return entry() + " names a word that does not lie wholly inside " + file_backed_image(relocation_limit);
    if (at > table + 4 && word <= previous)
      return entry() + " does not follow " + hex(previous) + " in ascending order, as each word relocated once does";
    previous = word;
  }
  return "";
}

// Unpacking's own steps on the decoded bytes in place.
std::string unpack_in_place(uint8_t* unpacked, uint32_t length, uint32_t relocation_limit, kernel_facts& facts) {
  host_platform platform;
  try {
    place_kernel_segments(unpacked, length, platform);
    facts.relocations = relocate_kernel(unpacked, length, relocation_limit, checked_delta, platform);
  } catch (const halted& h) {
    std::string text = h.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "the unpacked kernel halts the boot with \"" + text + "\"";
  }
  facts.unpacked_length = length;
  return "";
}

std::string check_decoded(uint8_t* unpacked, uint32_t length, uint32_t relocation_limit, kernel_facts& facts) {
  std::string problem = check_payload(unpacked, length, relocation_limit, facts);
  return problem.empty() ? unpack_in_place(unpacked, length, relocation_limit, facts) : problem;
}

}  // namespace

std::string check_packed_kernel(const packed_kernel_input& input, kernel_facts& facts) {
  facts = {};
  // Not cleared: decoding writes every byte, or the check ends here. Decoding is bounded by the
  // unpacked length, as in the boot: a stream that runs over fails.
  std::unique_ptr<uint8_t[]> unpacked(new uint8_t[std::max<uint32_t>(input.unpacked_length, 1)]);
  lzma_stream_measure measure{};
  int status = lzma_decode_measured(input.packed, input.packed_length - 4, unpacked.get(), input.unpacked_length,
                                    &measure);
  const std::string named = hex(input.unpacked_length) + " bytes that build_sizes and the trailer name";
  if (status != 0) {
    std::string failure = measure.failure ? measure.failure : "decoding failed";
    if (measure.produced == input.unpacked_length && failure == lzma_corrupt_message)
      return "the compressed kernel decodes to more than the " + named + " (the boot halts with \"" + failure + "\")";
    if (measure.failure == lzma_flush_damaged_message || measure.failure == lzma_leading_byte_message)
      return "the compressed kernel's stream is not one its encoder writes: " + failure;
    return "the compressed kernel does not decode: \"" + failure + "\" after " + hex(measure.produced) + " of the " +
           named;
  }
  if (measure.produced != input.unpacked_length)
    return "the compressed kernel ends after " + hex(measure.produced) + " of the " + named + " (the boot halts with \"" +
           lzma_corrupt_message + "\")";
  std::string problem = check_decoded(unpacked.get(), input.unpacked_length, input.relocation_limit, facts);
  facts.max_excess = measure.max_excess;
  facts.stream_length = uint32_t(measure.consumed);
  return problem;
}

std::string check_unpacked_kernel(const bytes& unpacked, uint32_t relocation_limit, kernel_facts& facts) {
  facts = {};
  if (unpacked.size() > largest_unpack_area_size)
    return "the unpacked kernel's " + hex(unpacked.size()) + " bytes are more than the kernel region can hold";
  bytes region = unpacked;
  return check_decoded(region.data(), uint32_t(region.size()), relocation_limit, facts);
}

std::string describe_kernel(const kernel_facts& facts) {
  auto count = [](uint32_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
  };
  return hex(facts.unpacked_length) + " bytes unpacked: " + count(facts.loadable_segments, "loadable segment") +
         ", " + count(facts.relocations, "relocation");
}
