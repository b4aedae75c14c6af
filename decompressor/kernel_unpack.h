// Unpacking the compressed kernel into its output region: LZMA decoding, placing the ELF
// segments, applying the relocation list.
#pragma once

#include "common/elf32.h"
#include "common/little_endian.h"
#include "decompressor/lzma_decoder.h"

// Physical address the kernel is linked for, and its virtual minus physical link addresses.
constexpr u32 link_base = 0x1000000;
constexpr u32 kernel_virtual_offset = 0xC0000000;

// Build constants, fixed when the image is made from a kernel (the image link defines the
// instance). Host tests define their own and may change it between cases.
struct __attribute__((packed)) build_sizes_record {
  u32 unpack_area_size;      // output address to the end in memory of the last loadable segment
  u32 extra_code_span;       // length of the kernel's second code range
  u32 extra_code_offset;     // offset of that range from the output address
  u32 main_code_span;        // length of the first code range (starts at the output address)
  u32 packed_kernel_length;  // compressed kernel, its 4-byte unpacked-size trailer included
  u32 unpacked_length;       // ELF executable plus relocation table
};
static_assert(sizeof(build_sizes_record) == 24);
static_assert(offsetof(build_sizes_record, unpack_area_size) == 0);
static_assert(offsetof(build_sizes_record, extra_code_span) == 4);
static_assert(offsetof(build_sizes_record, extra_code_offset) == 8);
static_assert(offsetof(build_sizes_record, main_code_span) == 12);
static_assert(offsetof(build_sizes_record, packed_kernel_length) == 16);
static_assert(offsetof(build_sizes_record, unpacked_length) == 20);

#if ORVEX_HOST_TEST
#define ORVEX_IMAGE_CONSTANT
#else
#define ORVEX_IMAGE_CONSTANT const
#endif

// Hidden, so that position-independent code reaches them relative to itself instead of through
// the GOT (which would need load-time relocations).
#define ORVEX_IMAGE_SYMBOL __attribute__((visibility("hidden")))

extern "C" {
// Defined by the image link (entry32/), in read-only data: the values of the kernel it carries.
extern ORVEX_IMAGE_SYMBOL ORVEX_IMAGE_CONSTANT build_sizes_record build_sizes;
// Highest offset from the output address that a relocation may name: the end of the file-backed
// part of the kernel's last loadable segment, relative to link_base. Depends on the kernel, so
// the image link supplies it with build_sizes.
extern ORVEX_IMAGE_SYMBOL ORVEX_IMAGE_CONSTANT u32 relocation_limit;
// The compressed kernel as the image carries it (LZMA stream, then the 4-byte unpacked size),
// build_sizes.packed_kernel_length bytes. Reached PC-relatively, so it is found wherever the
// 32-bit part runs.
extern ORVEX_IMAGE_SYMBOL ORVEX_IMAGE_CONSTANT u8 packed_kernel[];
}

// Decodes the kernel to output (at least max(unpack_area_size, unpacked_length) writable bytes;
// decoding writes at most unpacked_length of them), places its segments and relocates it for
// output - link_base. Returns the entry offset within the region, or 0xFFFFFFFF when decoding
// failed (after a reported failure whose callback returned, or when the heap could not hold the
// probability table). A stream that decodes to anything but exactly unpacked_length bytes is
// damaged: the callback gets "LZMA data is corrupt", as for other damaged streams. A damaged ELF
// image or relocation list halts the machine.
// link_base_argument is not read: all arithmetic uses the constant link_base.
u32 unpack_kernel_image(u32 output, u32 link_base_argument, void (*error_callback)(const char*));

// The halts of unpacking after decoding: the ELF image or relocation list is damaged.
inline constexpr char kernel_not_elf_message[] = "Kernel is not a valid ELF file";
inline constexpr char program_headers_outside_message[] = "Kernel program headers lie outside the unpacked kernel";
inline constexpr char program_headers_no_room_message[] = "Failed to allocate space for phdrs";
inline constexpr char segment_outside_message[] = "Kernel segment lies outside the unpacked kernel";
inline constexpr char segment_placed_outside_message[] = "Kernel segment would be placed outside the unpacked kernel";
inline constexpr char relocation_table_missing_message[] = "Kernel relocation table is missing";
inline constexpr char relocation_outside_message[] = "32-bit relocation outside of kernel!\n";
inline constexpr char relocation_table_no_start_message[] = "Kernel relocation table has no start";

// The steps after decoding are written once, for the boot image and for the image checker on the
// host (tools/kernel_check.cpp), so that the checker passes exactly the kernels that unpack. The
// Platform gives what differs between the two:
//   [[noreturn]] void halt(const char* message);
//   void* allocate(s32 size);                      // the program-header copy; nullptr: no room
//   void release(void* block);
//   void move(u8* to, const u8* from, u32 length);  // overlap-safe
// The region holds the decoded kernel, unpacked_length bytes, from its start. Every field that
// steers a read or write is checked against unpacked_length before it is used.

namespace kernel_unpack_detail {
// True when [offset, offset + length) lies inside [0, size).
inline bool span_inside(u32 offset, u32 length, u32 size) { return offset <= size && length <= size - offset; }
}  // namespace kernel_unpack_detail

// Moves each loadable segment of the ELF image in the region to its link offset. Returns the entry
// offset, e_entry - link_base.
template <class Platform>
u32 place_kernel_segments(u8* region, u32 unpacked_length, Platform& platform) {
  using kernel_unpack_detail::span_inside;

  // The ELF header, copied: the segment moves may overwrite it in the region.
  elf32_header header;
  if (unpacked_length < sizeof header) platform.halt(kernel_not_elf_message);
  platform.move(reinterpret_cast<u8*>(&header), region, sizeof header);
  u32 magic;
  __builtin_memcpy(&magic, header.e_ident, 4);
  if (magic != elf_magic_word) platform.halt(kernel_not_elf_message);

  // The program headers, copied to the heap: the segment moves may overwrite the table. With no
  // program headers there is no table, wherever e_phoff points.
  const u32 table_size = u32(header.e_phnum) * sizeof(elf32_program_header);
  if (table_size != 0 && !span_inside(header.e_phoff, table_size, unpacked_length))
    platform.halt(program_headers_outside_message);
  auto* phdrs = static_cast<elf32_program_header*>(platform.allocate(s32(table_size)));
  if (phdrs == nullptr) platform.halt(program_headers_no_room_message);
  {
    u8* to = reinterpret_cast<u8*>(phdrs);
    for (u32 i = 0; i < table_size; ++i) to[i] = region[header.e_phoff + i];
  }

  // Each loadable segment to its link offset; overlap-safe, in table order. A segment of
  // zero-initialised data alone moves nothing, wherever its offset and address lie.
  // Segments only ever move down, so a destination ends inside the decoded bytes as its source
  // does. Past them, on the in-place roads, lie the compressed kernel and the running
  // decompressor itself (code, stack, and the heap holding this table): the working area's size
  // is no bound for a move.
  for (u32 i = 0; i < header.e_phnum; ++i) {
    const elf32_program_header& ph = phdrs[i];
    if (ph.p_type != pt_load || ph.p_filesz == 0) continue;
    if (!span_inside(ph.p_offset, ph.p_filesz, unpacked_length)) platform.halt(segment_outside_message);
    if (ph.p_paddr < link_base || !span_inside(ph.p_paddr - link_base, ph.p_filesz, unpacked_length))
      platform.halt(segment_placed_outside_message);
    platform.move(region + (ph.p_paddr - link_base), region + ph.p_offset, ph.p_filesz);
  }
  platform.release(phdrs);
  return header.e_entry - link_base;
}

// Adds delta to every word the relocation table names: from the table's end down to its 0 word.
// The ELF header (nonzero magic) lies below the table, so a damaged table still stops at the
// region's start. Each target must lie in [region, region + limit]. Returns the number of words
// relocated.
template <class Platform>
u32 relocate_kernel(u8* region, u32 unpacked_length, u32 limit, u32 delta, Platform& platform) {
  // Adding this to a relocation entry (a virtual link address) gives its offset from link_base.
  constexpr u32 relocation_bias = 0u - kernel_virtual_offset - link_base;
  static_assert(relocation_bias == 0x3F000000);
  if (unpacked_length < 4) platform.halt(relocation_table_missing_message);
  u32 relocated = 0;
  for (u32 entry = unpacked_length - 4;; entry -= 4) {
    const u32 value = load_le32(region + entry);
    if (value == 0) break;
    const u32 offset = value + relocation_bias;
    if (offset > limit) platform.halt(relocation_outside_message);
    // Relocation entries and their targets need not be aligned.
    store_le32(region + offset, load_le32(region + offset) + delta);
    ++relocated;
    if (entry < 4) platform.halt(relocation_table_no_start_message);
  }
  return relocated;
}
