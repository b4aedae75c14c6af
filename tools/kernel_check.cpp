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
  bytes table;  // the program-header copy; kept after the release so the checker can read it

  [[noreturn]] void halt(const char* message) { throw halted{message}; }
  void* allocate(s32 size) {
    // A block must end below the heap's limit.
    if (size < 0 || uint32_t(size) >= unpack_heap_size) return nullptr;
    table.assign(size_t(size) + 1, 0);  // a block of 0 bytes still has an address
    return table.data();
  }
  void release(void*) {}
  void move(u8* to, const u8* from, u32 length) { std::memmove(to, from, length); }
};

// The decoded kernel, in a buffer large enough for every word the relocation pass may touch.
struct region_buffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
};

// The region must hold every word a relocation may name: up to relocation_limit + 4.
std::string allocate_region(uint32_t unpacked_length, uint32_t relocation_limit, uint32_t region_size,
                            region_buffer& region) {
  if (uint64_t(relocation_limit) + 4 > region_size)
    return "relocation_limit " + hex(relocation_limit) + " lets a relocation write beyond the " + hex(region_size) +
           " bytes of the kernel's region";
  region.size = std::max(unpacked_length, relocation_limit + 4);
  // Not cleared: decoding writes the first unpacked_length bytes, and only the rest is cleared.
  region.bytes.reset(new uint8_t[region.size]);
  return "";
}

std::string unpack_in_region(region_buffer& region, uint32_t unpacked_length, uint32_t relocation_limit,
                             kernel_facts& facts) {
  std::memset(region.bytes.get() + unpacked_length, 0, region.size - unpacked_length);
  host_platform platform;
  try {
    place_kernel_segments(region.bytes.get(), unpacked_length, platform);
    facts.relocations = relocate_kernel(region.bytes.get(), unpacked_length, relocation_limit, checked_delta, platform);
  } catch (const halted& h) {
    std::string text = h.message;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return "the unpacked kernel halts the boot with \"" + text + "\"";
  }
  facts.unpacked_length = unpacked_length;
  for (size_t at = 0; at + sizeof(elf32_program_header) <= platform.table.size(); at += sizeof(elf32_program_header))
    facts.loadable_segments += get_u32(platform.table.data() + at + offsetof(elf32_program_header, p_type)) == pt_load;
  return "";
}

}  // namespace

std::string check_packed_kernel(const packed_kernel_input& input, kernel_facts& facts) {
  facts = {};
  region_buffer region;
  std::string problem = allocate_region(input.unpacked_length, input.relocation_limit, input.region_size, region);
  if (!problem.empty()) return problem;
  // Decoding is bounded by the unpacked length, as in the boot: a stream that runs over fails.
  lzma_stream_measure measure{};
  int status = lzma_decode_measured(input.packed, input.packed_length - 4, region.bytes.get(), input.unpacked_length,
                                    &measure);
  const std::string named = hex(input.unpacked_length) + " bytes that build_sizes and the trailer name";
  if (status != 0) {
    std::string failure = measure.failure ? measure.failure : "decoding failed";
    if (measure.produced == input.unpacked_length && failure == lzma_corrupt_message)
      return "the compressed kernel decodes to more than the " + named + " (the boot halts with \"" + failure + "\")";
    return "the compressed kernel does not decode: \"" + failure + "\" after " + hex(measure.produced) + " of the " +
           named;
  }
  if (measure.produced != input.unpacked_length)
    return "the compressed kernel ends after " + hex(measure.produced) + " of the " + named + " (the boot halts with \"" +
           lzma_corrupt_message + "\")";
  return unpack_in_region(region, input.unpacked_length, input.relocation_limit, facts);
}

std::string check_unpacked_kernel(const bytes& unpacked, uint32_t relocation_limit, uint32_t region_size,
                                  kernel_facts& facts) {
  facts = {};
  if (unpacked.size() > region_size)
    return "the unpacked kernel's " + hex(unpacked.size()) + " bytes do not fit its region of " + hex(region_size);
  region_buffer region;
  uint32_t length = uint32_t(unpacked.size());
  std::string problem = allocate_region(length, relocation_limit, region_size, region);
  if (!problem.empty()) return problem;
  std::copy(unpacked.begin(), unpacked.end(), region.bytes.get());
  return unpack_in_region(region, length, relocation_limit, facts);
}

std::string describe_kernel(const kernel_facts& facts) {
  auto count = [](uint32_t n, const char* thing) {
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
  };
  return hex(facts.unpacked_length) + " bytes unpacked: " + count(facts.loadable_segments, "loadable segment") +
         ", " + count(facts.relocations, "relocation");
}
