// Text output of the setup program: the BIOS teletype, mirrored to the early serial port once it
// is configured, and a printf-style formatter without a size bound.
#pragma once

#include <stdarg.h>

#include "setup16/setup_types.h"

// Flags carried from the format parser to format_integer.
constexpr u32 format_zero_pad = 0x01;   // "0": pad with '0' (ignored with format_left)
constexpr u32 format_signed = 0x02;     // "d", "i"
constexpr u32 format_plus = 0x04;       // "+": '+' before non-negative signed numbers
constexpr u32 format_space = 0x08;      // " ": blank before non-negative signed numbers
constexpr u32 format_left = 0x10;       // "-", or a negative "*" width
constexpr u32 format_lower = 0x20;      // "x": lower-case digits and prefix
constexpr u32 format_prefix = 0x40;     // "#": "0" for octal, "0x"/"0X" for hexadecimal

// One character to page 0 in colour 7 and, when early_serial_port is set, to the serial port;
// '\n' goes out as CR LF.
void teletype_write_char(char c);
void teletype_write_string(const char* text);

// Writes value at out in base 8, 10 or 16; width and precision -1 mean none. Returns the
// position after the last character written.
char* format_integer(char* out, u32 value, int base, int width, int precision, u32 flags);

// Formats into buffer, which must hold the whole output and its NUL. Every conversion and every
// "*" takes one 4-byte argument. Returns the number of characters before the NUL.
int format_unbounded_list(char* buffer, const char* format, va_list args);
int format_unbounded(char* buffer, const char* format, ...);

// Formats and writes the characters with teletype_write_char as they come (no buffer, so no
// length limit and no stack beyond the formatter's own). Returns the number of characters.
int print_formatted(const char* format, ...);
