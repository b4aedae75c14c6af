// From a kernel ELF to the bytes the image compresses: the ELF executable cut down to what
// the unpacker reads, followed by its relocation table; plus the build constants that follow
// from the kernel and the checks that make in-place unpacking safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/byte_io.h"
#include "tools/elf_file.h"

// The kernel's link addresses, as the unpacker assumes them.
constexpr uint32_t kernel_link_base = 0x1000000;
constexpr uint32_t kernel_link_virtual_offset = 0xC0000000;
constexpr uint32_t page_size = 0x1000;

struct kernel_payload {
  bytes unpacked;               // ELF executable, then relocation_table (one 0 word, entries)
  uint32_t elf_bytes = 0;       // offset of relocation_table
  uint32_t relocation_count = 0;
  uint32_t entry_offset = 0;    // e_entry - link_base
  uint32_t memory_end = 0;      // end in memory of the last loadable segment, from link_base
  uint32_t relocation_limit = 0;  // end of the file-backed part of the last loadable segment
  uint32_t main_code_span = 0;
  uint32_t extra_code_offset = 0;
  uint32_t extra_code_span = 0;
};

// Checks the kernel against the container rules and builds its payload. Throws tool_error
// naming the rule the kernel breaks.
kernel_payload prepare_kernel(const bytes& kernel_elf);

// The link-time virtual addresses of the kernel's absolute 32-bit words, ascending, taken from
// the relocation sections that ld --emit-relocs keeps. Each must name a whole word inside
// [link_base + kernel_virtual_offset, that + relocation_limit).
std::vector<uint32_t> extract_relocations(const elf_file& kernel, uint32_t relocation_limit);

// Where the in-place decode happens on the BIOS and 32-bit roads: the 32-bit part (memory size
// part32_memory_size, compressed kernel at packed_kernel_offset in it) ends at
// output + unpack_area_size and the kernel is written from output upwards.
struct in_place_layout {
  uint32_t unpack_area_size = 0;
  uint32_t part32_memory_size = 0;
  uint32_t packed_kernel_offset = 0;
  uint32_t packed_kernel_length = 0;  // unpacked_size_trailer included
  uint32_t unpacked_length = 0;
  uint32_t memory_end = 0;
  // Largest (bytes written - bytes of compressed input read) at any moment of the decode.
  int64_t max_excess = 0;
};

// Distance from output to the first compressed byte in the copy.
uint64_t reader_start(const in_place_layout& layout);
// "" when the layout is safe, else what breaks.
std::string in_place_violation(const in_place_layout& layout);
// The smallest page multiple for unpack_area_size that makes the layout safe; throws when
// none fits below the kernel region's ceiling.
uint32_t choose_unpack_area_size(in_place_layout layout);
