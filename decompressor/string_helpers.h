// Byte-string, memory and number-parsing helpers. The system links no library, so each stage
// builds its own copy of these from this one source (the setup program compiles it -m16, the
// 32-bit part -m32); they behave the same in both. Bytes compare as unsigned values.
#pragma once

#include "common/types.h"

// 0 when the n bytes are equal, 1 otherwise (no order). n = 0 gives 0.
int bytes_differ(const void* a, const void* b, u32 n);
// a[i] - b[i] as unsigned bytes at the first difference (-255 to 255); 0 when both end together.
int text_compare(const char* a, const char* b);
// At most n bytes: -1 or 1 at the first difference (unsigned), else 0 (also for n = 0).
int text_compare_n(const char* a, const char* b, u32 n);
u32 text_size(const char* s);
// min(text_size(s), max), reading no further than max bytes.
u32 text_size_max(const char* s, u32 max);
// First occurrence of needle in haystack, haystack itself for an empty needle, else 0.
const char* text_find(const char* haystack, const char* needle);
// First byte equal to ch, the terminating NUL included (ch = 0 finds the NUL), else 0.
const char* text_find_char(const char* s, int ch);

// Base 0 detects "0x"/"0X" followed by a hex digit (base 16) and a leading "0" (base 8); base 16
// skips a "0x"/"0X" prefix. Digits accumulate modulo 2^64; *end (when end is given) receives the
// first byte not consumed. No blanks, no sign.
u64 parse_unsigned64(const char* s, const char** end, u32 base);
// "-" then parse_unsigned64, negated; the result is the low 32 bits.
s32 parse_signed(const char* s, const char** end, u32 base);

constexpr int parse_malformed = -22;
constexpr int parse_out_of_range = -34;
// One leading "+", the base rule, at least one digit, then optionally one "\n" and the end of
// the text. Returns 0, parse_malformed or parse_out_of_range (which wins); *out is written only
// on success.
int parse_unsigned64_strict(const char* s, u32 base, u64* out);
int parse_unsigned32_strict(const char* s, u32 base, u32* out);

void fill_bytes(void* dst, int byte, u32 n);
// Overlap-safe copy: backwards, byte by byte, when src < dst < src + n; otherwise forwards, in
// four-byte words and then the remaining bytes. Returns dst.
void* move_bytes(void* dst, const void* src, u32 n);
