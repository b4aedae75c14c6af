// The graphics mode request of the "video=efifb:" option.
#pragma once

#include "uefi_stub/efi.h"

constexpr u32 efifb_none = 0;
constexpr u32 efifb_mode = 1;
constexpr u32 efifb_resolution = 2;
constexpr u32 efifb_auto = 3;
constexpr u32 efifb_list = 4;

// A matched item sets request_kind and only the fields of its own kind.
struct efifb_request_record {
  u32 request_kind;
  u32 request_value;   // mode number (efifb_mode) or width (efifb_resolution)
  u32 request_height;  // efifb_resolution
  s32 request_format;  // -1 any, 0 rgb, 1 bgr
  u8 request_depth;    // bits per pixel, 0 any
};

// In zero-initialised data: efifb_none until an option sets it.
extern efifb_request_record efifb_request;

// Reads the comma-separated items after "efifb:"; the last item that matches a form stands.
void parse_efifb_items(const char* text);

// True when text begins with prefix (case-sensitive).
bool text_starts_with(const char* text, const char* prefix);
