// Decodes the compressed kernel straight into its region, moves the ELF segments to their link
// offsets and applies the relocation list for the region's distance from link_base.
//
// The kernel is built with the image, but the image on disk can still be damaged: every field
// that steers a write is checked against the unpacked image or the region before it is used.

#include "decompressor/kernel_unpack.h"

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

// Unpacking on the machine: its halt, its heap and its overlap-safe move.
struct boot_platform {
  [[noreturn]] void halt(const char* message) { halt_with_message(message); }
  void* allocate(s32 size) { return heap_alloc(size); }
  void release(void* block) { heap_free(block); }
  void move(u8* to, const u8* from, u32 length) { move_bytes(to, from, length); }
};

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

  // The ELF header and program headers, then each loadable segment to its link offset.
  boot_platform platform;
  const u32 entry_offset = place_kernel_segments(region, unpacked_length, platform);

  // At its link address the kernel needs no relocation and the table is not read.
  const u32 delta = output - link_base;
  if (delta == 0) return entry_offset;
  relocate_kernel(region, unpacked_length, relocation_limit, delta, platform);
  return entry_offset;
}
