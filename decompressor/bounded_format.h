// The printf-style formatter of the 32-bit part: writes into a bounded buffer and returns the
// length the whole output would have had. The decompressor's formatted halt and the UEFI stub
// (its log and its command line) share it, as they share the string helpers.
#pragma once

#include <stdarg.h>

#include "common/types.h"

// Every argument is one 32-bit slot; "ll" integers take two (low word first), "*" takes one
// each. Conversions: c s d i u o x X p (and %%), flags 0 + space - #, width, precision, length
// h hh l ll; "%ls" and "%lc" take UTF-16 and produce UTF-8. An unknown conversion ends the
// output. Writes at most capacity bytes and, when capacity is not 0, always a NUL.
s32 format_to_buffer_list(char* buffer, u32 capacity, const char* format, va_list arguments);
s32 format_to_buffer(char* buffer, u32 capacity, const char* format, ...);

// UTF-16 surrogate halves, as the formatter and the command-line measure classify them.
inline bool is_high_surrogate(u32 unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(u32 unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
