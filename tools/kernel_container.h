// From a kernel ELF to the bytes the image compresses: the ELF executable cut down to what
// the unpacker reads, followed by its relocation table; plus the build constants that follow
// from the kernel and the checks that make in-place unpacking safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decompressor/kernel_unpack.h"
#include "tools/byte_io.h"
#include "tools/elf_file.h"

constexpr uint32_t page_size = 0x1000;
// The UEFI road places the kernel region inside [16 MiB, 0x1FFFFFFF]: no working area, and so no
// kernel in memory, may be larger.
constexpr uint32_t largest_unpack_area_size = 0x20000000 - link_base;

// What the kernel's ELF header and program headers give the image; offsets are from link_base.
struct kernel_layout {
  uint32_t loadable_segments = 0;
  uint32_t entry_offset = 0;      // e_entry - link_base
  uint32_t memory_end = 0;        // end in memory of the last loadable segment
  uint32_t relocation_limit = 0;  // end of the file-backed part of the last loadable segment
  uint32_t main_code_span = 0;
  uint32_t extra_code_offset = 0;
  uint32_t extra_code_span = 0;
  // The bytes the payload keeps: the ELF header, the program headers and every segment's file
  // bytes. The relocation table starts here.
  uint32_t elf_bytes = 0;
};

// The rules a kernel's ELF header and segments must meet for the image to unpack and enter it,
// one set for the packing command (on the kernel file) and the checker (on the ELF part of an
// unpacked kernel, which is the file cut to elf_bytes). Throws tool_error naming the rule the
// kernel breaks.
kernel_layout check_kernel_layout(const elf_file& kernel);

// "the kernel's file-backed image [0xC1000000, 0xC100100C)", for the messages of both.
std::string file_backed_image(uint32_t relocation_limit);
// Whether the word at the link-time virtual address lies wholly inside that image.
bool word_inside_file_backed_image(uint32_t address, uint32_t relocation_limit);

struct kernel_payload : kernel_layout {
  bytes unpacked;  // ELF executable (elf_bytes), then relocation_table (one 0 word, entries)
  uint32_t relocation_count = 0;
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
