// The stub's only output: leveled messages on the firmware console.
#pragma once

#include "uefi_stub/efi.h"

// Message markers. A leveled message opens with severity_marker and a level digit; it shows
// only when the level is below stub_log_threshold and then gets the "EFI stub: " prefix.
// Write them in front of the text: stub_log(STUB_ERROR "ERROR: Failed to parse options\n").
#define STUB_ERROR "\x01" "3"
#define STUB_WARNING "\x01" "4"
#define STUB_INFO "\x01" "6"
#define STUB_CONTINUATION "\x01" "c"

constexpr char severity_marker = 0x01;
constexpr char continuation_mark = 'c';
constexpr int severity_error = 3;
constexpr int severity_warning = 4;
constexpr int severity_info = 6;

// Formats and prints a message. Returns 0 when it is not shown, else the length of the
// formatted text (0 to 255), or -1 when the text was longer and had to be cut.
s32 stub_log(const char* format, ...);

// Writes NUL-terminated UTF-8 text to ConOut as UTF-16, "\n" as CR LF; bytes that are not
// valid UTF-8 come out as their Latin-1 characters.
void conout_write_text(const char* text);

// OutputString of the current ConOut; the status is the firmware's.
EFI_STATUS conout_write_utf16(const CHAR16* text);
