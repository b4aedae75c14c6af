/*
 * Visits an adapter's modes through one shared loop, scan_graphics_modes, and lets a predicate
 * decide what a visit means: match the global request, remember the best mode, or print a line.
 * The uintptr_t context carries what the predicate needs and doubles as the result when nothing is
 * accepted. After a listing, the screen is held by a wait that races a key press against a
 * firmware timer.
 */
#include "uefi_stub/graphics_modes_list.h"

#include "uefi_stub/efifb_request.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

u32 scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, mode_predicate predicate,
                        uintptr_t context) {
  u32 max_mode = output->Mode->MaxMode;
  for (u32 mode = 0; mode < max_mode; ++mode) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    UINTN info_size = 0;
    if (output->QueryMode(output, mode, &info_size, &info) != EFI_SUCCESS) {
      release_pool(&info);
      continue;
    }
    // The predicate reads info, so it has to run before the release; its verdict is kept in a
    // local for the test afterwards. A predicate must not hold on to info.
    bool accepted = predicate(info, mode, context);
    release_pool(&info);
    if (accepted) return mode;
  }
  // A resolution search passes the current mode as context, so finding no match means no change.
  // Callers whose predicate never accepts ignore this value.
  return static_cast<u32>(context);
}

bool mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32, uintptr_t) {
  // A request for depth 32 without a format accepts rgb and bgr modes alike, since
  // pixel_depth_bits gives 32 for both.
  return mode_usable(info) &&
         info->HorizontalResolution == efifb_request.request_value &&
         info->VerticalResolution == efifb_request.request_height &&
         (efifb_request.request_format < 0 ||
          static_cast<u32>(efifb_request.request_format) == info->PixelFormat) &&
         (efifb_request.request_depth == 0 ||
          efifb_request.request_depth == pixel_depth_bits(info->PixelFormat, info->PixelInformation));
}

bool mode_beats_best(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                     uintptr_t context) {
  auto* best = reinterpret_cast<auto_choice*>(context);
  if (!mode_usable(info)) return false;
  u32 area = info->HorizontalResolution * info->VerticalResolution;
  u8 depth = pixel_depth_bits(info->PixelFormat, info->PixelInformation);
  // 1920x1080 (2073600) replaces 1280x1024 (1310720) whatever their depths. The strict comparisons
  // leave the earlier mode in place on a full tie.
  if (area > best->best_area || (area == best->best_area && depth > best->best_depth)) {
    best->best_mode = mode;
    best->best_area = area;
    best->best_depth = depth;
  }
  return false;
}

bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                     uintptr_t context) {
  const char* name;
  u8 depth = 0;
  switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor: name = "rgb"; break;
    case PixelBlueGreenRedReserved8BitPerColor: name = "bgr"; break;
    case PixelBitMask:
      name = "";
      depth = pixel_depth_bits(info->PixelFormat, info->PixelInformation);
      break;
    case PixelBltOnly: name = "blt"; break;
    default: name = "xxx"; break;
  }
  // Precision 0 prints no digits for a depth of 0, so a named format ends in "-rgb" alone and a
  // bit mask of depth 16 in "-16", the notation a resolution request takes.
  stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
           mode == static_cast<u32>(context) ? '*' : ' ',
           mode_usable(info) ? ' ' : '-', info->HorizontalResolution,
           info->VerticalResolution, name, depth);
  return false;
}

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output) {
  stub_log("Available graphics modes are 0-%u\n", output->Mode->MaxMode - 1);
  conout_write_text("  * = current mode\n  - = unusable mode\n");
  scan_graphics_modes(output, print_mode_line, output->Mode->Mode);
  conout_write_text("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key;
  EFI_STATUS status = wait_key_or_timeout(mode_list_wait_us, &key);
  // A key and a timeout both mean the wait took place. Other statuses fall through to Stall, which
  // needs no input device or event.
  if (status == EFI_SUCCESS || status == EFI_TIMEOUT) return;
  stub_log(STUB_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
  boot_services()->Stall(mode_list_wait_us);
}

// The wait is widened to 64 bits before the conversion: 10000000 us become 100000000 timer units,
// and a 32-bit product would wrap above about 429 seconds.
EFI_STATUS wait_key_or_timeout(u32 microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* input = stub_system_table->ConIn;
  if (!input) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // The timer counts in 100 ns units.
  status = boot->SetTimer(timer, TimerRelative, static_cast<u64>(microseconds) * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2] = {input->WaitForKey, timer};
    UINTN index = 0;
    status = boot->WaitForEvent(2, events, &index);
    // The index follows the order of the events array, so 0 is the key. ReadKeyStroke can still
    // fail, and its status is then the result.
    if (status == EFI_SUCCESS) status = index == 0 ? input->ReadKeyStroke(input, key) : EFI_TIMEOUT;
  }
  // Reached on every path once the event exists, a failed SetTimer included, so the timer does not
  // outlive the call.
  boot->CloseEvent(timer);
  return status;
}
