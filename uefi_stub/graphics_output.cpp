/*
 * Settles which adapter and mode the kernel starts with and records the resulting framebuffer in
 * the boot parameters. configure_graphics_output chooses an adapter, turns the parsed request into
 * a target mode number, switches if that differs from the current mode, and only then describes
 * the framebuffer. A request that cannot be met is not fatal: the target falls back to the current
 * mode, or the failed switch is logged, and whatever mode the protocol then reports is described.
 */
#include "uefi_stub/graphics_output.h"

#include "common/boot_params.h"
#include "uefi_stub/efifb_request.h"
#include "uefi_stub/graphics_modes_list.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

void mask_to_field(u32 mask, u8* shift, u8* width) {
  // A zero mask has no lowest or highest set bit, and the two builtins below are undefined for 0.
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return;
  }
  // For 0x00FF0000 low is 16 and high is 31 - 8 = 23, which gives shift 16 and width 8.
  u32 low = __builtin_ctz(mask);
  u32 high = 31 - __builtin_clz(mask);
  *shift = static_cast<u8>(low);
  *width = static_cast<u8>(high + 1 - low);
}

u8 pixel_depth_bits(u32 pixel_format, EFI_PIXEL_BITMASK masks) {
  if (pixel_format != PixelBitMask) return 32;
  u8 shift, width;
  // With masks 0xF800, 0x07E0 and 0x001F and no reserved bits the union is 0xFFFF, a depth of 16.
  mask_to_field(masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &shift,
                &width);
  return width;
}

namespace {

EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_adapter(EFI_HANDLE* handles, u32 count) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_GRAPHICS_OUTPUT_PROTOCOL* chosen = nullptr;
  for (u32 i = 0; i < count; ++i) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL* output = nullptr;
    // An adapter is judged by the mode it is in now; its other modes are not looked at here.
    if (boot->HandleProtocol(handles[i], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                             reinterpret_cast<void**>(&output)) != EFI_SUCCESS ||
        !output || !mode_usable(output->Mode->Info))
      continue;
    // Only the presence of the GUID on the handle counts; the returned interface is not used.
    void* console_out = nullptr;
    if (boot->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console_out) ==
        EFI_SUCCESS)
      return output;
    // Remembers the first usable adapter but keeps looking, as a later handle may carry the
    // console GUID.
    if (!chosen) chosen = output;
  }
  return chosen;
}

// The mode that "mode=N" asks for, or the current one when N cannot be had.
u32 requested_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, u32 current) {
  u32 wanted = efifb_request.request_value;
  if (wanted == current) return current;
  if (wanted >= output->Mode->MaxMode) {
    stub_log(STUB_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  UINTN info_size = 0;
  // Stays at the current mode unless the query succeeds and the mode turns out usable, so both
  // error branches need only log.
  u32 target = current;
  if (output->QueryMode(output, wanted, &info_size, &info) != EFI_SUCCESS)
    stub_log(STUB_ERROR "ERROR: Couldn't get mode information\n");
  else if (!mode_usable(info))
    stub_log(STUB_ERROR "ERROR: Invalid PixelFormat\n");
  else
    target = wanted;
  release_pool(&info);
  return target;
}

void describe_framebuffer(display_info* display, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode) {
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = mode->Info;
  display->display_type = display_uefi_frame;
  display->x_resolution = static_cast<u16>(info->HorizontalResolution);
  display->y_resolution = static_cast<u16>(info->VerticalResolution);
  display->frame_base = static_cast<u32>(mode->FrameBufferBase);
  // A framebuffer may lie above 4 GiB, so its address is split: 0x400000000 is stored as base 0
  // and high part 4.
  display->frame_base_high = static_cast<u32>(mode->FrameBufferBase >> 32);
  display->image_page_count = 1;

  u8 red_shift, red_bits, green_shift, green_bits, blue_shift, blue_bits, pad_shift, pad_bits;
  u32 bits;
  u32 line_bytes;
  if (info->PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& masks = info->PixelInformation;
    mask_to_field(masks.RedMask, &red_shift, &red_bits);
    mask_to_field(masks.GreenMask, &green_shift, &green_bits);
    mask_to_field(masks.BlueMask, &blue_shift, &blue_bits);
    mask_to_field(masks.ReservedMask, &pad_shift, &pad_bits);
    // Here the four widths are added, unlike pixel_depth_bits, which takes the span of the
    // combined masks. 5 + 6 + 5 + 0 gives 16 bits, and 1024 pixels per scan line then make 2048
    // bytes.
    bits = red_bits + green_bits + blue_bits + pad_bits;
    line_bytes = (bits * info->PixelsPerScanLine) / 8;
  } else {
    // The first-named colour lies in the lowest byte of the 32-bit pixel: red has shift 0 for rgb
    // and 16 for bgr, with blue the other way round.
    bool red_first = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    red_bits = green_bits = blue_bits = pad_bits = 8;
    red_shift = red_first ? 0 : 16;
    green_shift = 8;
    blue_shift = red_first ? 16 : 0;
    pad_shift = 24;
    bits = 32;
    line_bytes = info->PixelsPerScanLine * 4;
  }
  display->red_bits = red_bits;
  display->red_shift = red_shift;
  display->green_bits = green_bits;
  display->green_shift = green_shift;
  display->blue_bits = blue_bits;
  display->blue_shift = blue_shift;
  display->pad_bits = pad_bits;
  display->pad_shift = pad_shift;
  display->bits_per_pixel = static_cast<u16>(bits);
  display->bytes_per_line = static_cast<u16>(line_bytes);
  // From the 16-bit values as stored: a line too long for bytes_per_line gives 0 here too.
  display->frame_memory_size = static_cast<u32>(display->bytes_per_line) * display->y_resolution;
  // The second bit marks an address that needs frame_base_high, so the flags are 3 above 4 GiB and
  // 1 below.
  display->frame_flags = 1 | (display->frame_base_high != 0 ? 2 : 0);
}

}  // namespace

EFI_STATUS configure_graphics_output(boot_params* block) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  EFI_STATUS status =
      boot->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (status != EFI_SUCCESS) return status;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* output = choose_adapter(handles, count);
  // Only the handle array is freed; the chosen protocol interface belongs to the firmware and
  // stays usable.
  release_pool(&handles);
  if (!output) return EFI_NOT_FOUND;

  u32 current = output->Mode->Mode;
  u32 target = current;
  switch (efifb_request.request_kind) {
    case efifb_mode:
      target = requested_mode(output, current);
      break;
    case efifb_resolution:
      // The current mode is tested first, so a match there is kept even when a lower-numbered mode
      // would match too. The scan gets the current mode as its fallback.
      if (!mode_matches_request(output->Mode->Info, current, 0))
        target = scan_graphics_modes(output, mode_matches_request, current);
      break;
    case efifb_auto: {
      auto_choice best{0, 0, 0};
      // The scan's return value is dropped, because the predicate never accepts; the answer
      // arrives in best, whose address is the context.
      scan_graphics_modes(output, mode_beats_best, reinterpret_cast<uintptr_t>(&best));
      target = best.best_mode;
      break;
    }
    // Listing only prints, so the target remains the current mode.
    case efifb_list:
      list_graphics_modes(output);
      break;
    default:
      break;
  }
  if (target != output->Mode->Mode && output->SetMode(output, target) != EFI_SUCCESS)
    stub_log(STUB_ERROR "ERROR: Failed to set requested mode\n");

  // Must follow SetMode: the firmware updates output->Mode on a switch, and an earlier description
  // would give the old resolution and line length.
  describe_framebuffer(&block->display_info, output->Mode);
  return EFI_SUCCESS;
}
