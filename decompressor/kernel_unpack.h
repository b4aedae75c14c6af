// Unpacking the compressed kernel into its output region: LZMA decoding, placing the ELF
// segments, applying the relocation list.
#pragma once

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
