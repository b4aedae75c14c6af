// The decompressor's only output device: VGA text memory, with wrap, scroll and the hardware
// cursor, and the fatal halt that every decompressor error ends in. The cursor lives in
// boot_params (cursor_col, cursor_row of the block active_boot_params points to), so it carries
// over to the kernel.
#pragma once

#include "common/types.h"

// Set once by unpacker_main from boot_params; all 0 on the UEFI road, which keeps the console
// silent there. The console is active when rows and columns are both nonzero.
extern u32 console_columns;
extern u32 console_rows;
extern u32 console_video_memory;  // 0xB8000, or 0xB0000 for monochrome mode 7
extern u32 console_crt_port;      // CRT controller index port, 0x3D4 or 0x3B4; data at + 1

constexpr u32 colour_video_memory = 0xB8000;
constexpr u32 mono_video_memory = 0xB0000;
constexpr u32 colour_crt_port = 0x3D4;
constexpr u32 mono_crt_port = 0x3B4;
constexpr u8 mono_bios_mode = 7;

bool console_active();
// Writes the text at the cursor when the console is active; otherwise does nothing at all.
void vga_console_write(const char* text);
// Writes the text at the cursor (only "\n" acts: every other byte is stored), stores the cursor
// back and moves the hardware cursor. A cursor outside the screen is taken as column 0 of the last row.
void vga_write_string(const char* text);
// Moves the screen up one row; the last row's characters become spaces, attributes stay.
void vga_scroll_up();
// "\n\n", the text, "\n\n", " -- System halted", then HLT for ever.
[[noreturn]] void halt_with_message(const char* text);
// The text between blank lines; then returns.
void framed_warning(const char* text);
// The bare machine's memcpy: move_bytes, after a framed warning when the regions overlap with
// the destination inside the source (a bug in the caller that backwards copying survives).
void* copy_bytes_warning_overlap(void* dst, const void* src, u32 n);
// At least minimum_digits digits of value in base (2 to 36, lower-case letters from 10 on),
// when the console is active.
void print_number(u32 value, u32 base, u32 minimum_digits);
void console_hex(u32 value);
void console_decimal(u32 value);
