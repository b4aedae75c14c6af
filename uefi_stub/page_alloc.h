// Page allocation: the kernel region by slot, loader-data pages below a limit, and the
// protection of the kernel's code ranges.
#pragma once

#include "uefi_stub/efi.h"

// The kernel region's placement rules.
constexpr u32 kernel_region_alignment = 0x200000;
constexpr u32 kernel_region_ceiling = 0x1FFFFFFF;
constexpr u32 output_alignment = 0x2000;

// Allocates size bytes (rounded up to pages) of memory_type at an aligned address inside one
// conventional, not hot-pluggable descriptor and inside [lowest, highest] (its last byte at or
// below highest). Mirrored memory is preferred when it offers a place. random picks the slot as
// a fraction of 2^32 (0: the first). The address goes to *address_out on success.
EFI_STATUS alloc_pages_at_slot(u32 size, u32 align, u32* address_out, u32 random,
                               u32 memory_type, u32 lowest, u32 highest);

// EfiLoaderData pages for size bytes whose last byte lies at or below highest (taken down to
// the last byte of a page). The address goes to *address_out only on success.
EFI_STATUS alloc_pages_below(u32 size, u32* address_out, u32 highest);

// Gives back pages taken by the allocators above; nothing when size is 0.
void free_loader_pages(u32 size, u32 address);

// Makes the pages covering [start, start + size) read-only and executable through the memory
// attribute protocol; success without a call when the firmware has no such protocol.
EFI_STATUS make_range_executable(u32 start, u32 size);
