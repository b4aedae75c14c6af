// Decodes the compressed kernel straight into its region, moves the ELF segments to their link
// offsets and applies the relocation list for the region's distance from link_base.
//
// The kernel is built with the image, but the image on disk can still be damaged: every field
// that steers a write is checked against the unpacked image or the region before it is used.

#include "decompressor/kernel_unpack.h"

#include "common/elf32.h"
#include "common/little_endian.h"
#include "decompressor/string_helpers.h"
#include "decompressor/unpack_heap.h"
#include "decompressor/vga_console.h"

#if ORVEX_HOST_TEST
// Host tests that reach this code without a kernel of their own link these; a test that unpacks
// defines its own.
__attribute__((weak)) build_sizes_record build_sizes;
__attribute__((weak)) u32 relocation_limit;
__attribute__((weak)) u8 packed_kernel[1];
#endif

namespace {

constexpr u32 elf_magic = 0x464C457F;  // 0x7F 'E' 'L' 'F', little-endian
// Adding this to a relocation entry (a virtual link address) gives its offset from link_base.
constexpr u32 relocation_bias = 0u - kernel_virtual_offset - link_base;
static_assert(relocation_bias == 0x3F000000);

// Relocation entries and their targets need not be aligned.
u32 load_u32(u32 address) { return load_le32(reinterpret_cast<const void*>(uintptr_t(address))); }
void store_u32(u32 address, u32 value) { store_le32(reinterpret_cast<void*>(uintptr_t(address)), value); }

// True when [offset, offset + length) lies inside [0, size).
bool span_inside(u32 offset, u32 length, u32 size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

u32 unpack_kernel_image(u32 output, u32, void (*error_callback)(const char*)) {
  // Heap: only the UEFI road gets here with it not set up.
  if (unpack_heap_start == 0) {
    unpack_heap_start = u32(uintptr_t(unpack_heap_area));
    unpack_heap_limit = unpack_heap_start + unpack_heap_size;
  }

  // Decoding, with the region as the dictionary. It is bounded by the unpacked length: on the
  // in-place roads anything beyond it would overwrite the compressed kernel and the decompressor
  // itself. A stream whose end marker comes early is as damaged as one that runs over: the ELF
  // header, the program headers and the relocation table would be read from bytes never decoded.
  const u32 unpacked_length = build_sizes.unpacked_length;
  u8* const region = reinterpret_cast<u8*>(uintptr_t(output));
  u32 decoded = 0;
  if (lzma_decode(packed_kernel, s32(build_sizes.packed_kernel_length - 4), no_more_input, region,
                  unpacked_length, error_callback, &decoded) != 0)
    return 0xFFFFFFFF;
  if (decoded != unpacked_length) {
    error_callback(lzma_corrupt_message);
    return 0xFFFFFFFF;
  }

  // The ELF header, copied: the segment moves may overwrite it in the region.
  elf32_header header;
  if (unpacked_length < sizeof header) halt_with_message("Kernel is not a valid ELF file");
  move_bytes(&header, region, sizeof header);
  u32 magic;
  __builtin_memcpy(&magic, header.e_ident, 4);
  if (magic != elf_magic)
    halt_with_message("Kernel is not a valid ELF file");

  // The program headers, copied to the heap: the segment moves may overwrite the table. With no
  // program headers there is no table, wherever e_phoff points.
  const u32 table_size = u32(header.e_phnum) * sizeof(elf32_program_header);
  if (table_size != 0 && !span_inside(header.e_phoff, table_size, unpacked_length))
    halt_with_message("Kernel program headers lie outside the unpacked kernel");
  auto* phdrs = static_cast<elf32_program_header*>(heap_alloc(s32(table_size)));
  if (phdrs == nullptr) halt_with_message("Failed to allocate space for phdrs");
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
    if (!span_inside(ph.p_offset, ph.p_filesz, unpacked_length))
      halt_with_message("Kernel segment lies outside the unpacked kernel");
    if (ph.p_paddr < link_base || !span_inside(ph.p_paddr - link_base, ph.p_filesz, unpacked_length))
      halt_with_message("Kernel segment would be placed outside the unpacked kernel");
    move_bytes(region + (ph.p_paddr - link_base), region + ph.p_offset, ph.p_filesz);
  }
  heap_free(phdrs);

  // At its link address the kernel needs no relocation and the table is not read.
  const u32 entry_offset = header.e_entry - link_base;
  const u32 delta = output - link_base;
  if (delta == 0) return entry_offset;

  // Relocation: from the table's end down to its 0 word. The ELF header (nonzero magic) lies
  // below the table, so a damaged table still stops at the region's start.
  if (unpacked_length < 4) halt_with_message("Kernel relocation table is missing");
  const u32 relocation_limit_offset = relocation_limit;
  for (u32 entry = output + unpacked_length - 4;; entry -= 4) {
    const u32 value = load_u32(entry);
    if (value == 0) break;
    // The offset from the region's start; the target must lie in [output, output + limit].
    const u32 offset = value + relocation_bias;
    if (offset > relocation_limit_offset) halt_with_message("32-bit relocation outside of kernel!\n");
    const u32 target = output + offset;
    store_u32(target, load_u32(target) + delta);
    if (entry - output < 4) halt_with_message("Kernel relocation table has no start");
  }

  return entry_offset;
}
