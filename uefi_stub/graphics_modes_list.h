// Walking the modes of a graphics adapter: matching the "efifb:" request, the "auto" choice and
// the "list" listing with its wait for a key.
#pragma once

#include "uefi_stub/efi.h"

// Called by scan_graphics_modes for every mode whose QueryMode succeeds.
using mode_predicate = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                                uintptr_t context);

// The first mode, in increasing number, that the predicate accepts; the context itself when
// none is accepted.
u32 scan_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output, mode_predicate predicate,
                        uintptr_t context);

// True when a usable mode has the requested resolution, format and depth.
bool mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                          uintptr_t context);

// The best mode so far for "auto": larger area wins, then greater depth; ties keep the lower
// number.
struct auto_choice {
  u32 best_mode;
  u32 best_area;
  u8 best_depth;
};
// Context: the address of an auto_choice. Never accepts, so every mode is visited.
bool mode_beats_best(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                     uintptr_t context);

// Context: the current mode number. Prints the mode's line; never accepts.
bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, u32 mode,
                     uintptr_t context);

// Lists every mode, then waits 10 seconds for a key (or stalls 10 seconds when no key can be
// read).
void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL* output);

constexpr u32 mode_list_wait_us = 10000000;

// EFI_SUCCESS with a key read into *key, EFI_TIMEOUT when the time ran out first,
// EFI_UNSUPPORTED without console input, else the failing firmware status.
EFI_STATUS wait_key_or_timeout(u32 microseconds, EFI_INPUT_KEY* key);
