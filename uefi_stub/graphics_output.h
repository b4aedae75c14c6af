// The framebuffer handed to the kernel: adapter and mode choice through the graphics output
// protocol, and its description in display_info.
#pragma once

#include "uefi_stub/efi.h"

struct boot_params;

// Picks an adapter (the first usable one carrying the console-out GUID, else the first usable
// one), applies efifb_request and fills display_info. EFI_NOT_FOUND without a usable adapter,
// the LocateHandleBuffer status when there is no graphics output at all.
EFI_STATUS configure_graphics_output(boot_params* block);

// Bit position and width of a colour mask; a mask with holes counts as its whole span.
void mask_to_field(u32 mask, u8* shift, u8* width);

// A mode the kernel can draw on: a pixel format up to PixelBitMask (PixelBltOnly has no
// framebuffer, and later values name no format).
inline bool mode_usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info) {
  return info->PixelFormat <= PixelBitMask;
}

// The depth a mode predicate compares: 32 for the 8-bit-per-colour formats, the span of the
// four masks together for PixelBitMask (0 when all are 0).
u8 pixel_depth_bits(u32 pixel_format, EFI_PIXEL_BITMASK masks);
