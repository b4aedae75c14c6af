/*
 * Compares, searches, fills and moves raw bytes and NUL-terminated text, and turns digits into
 * integers. The number parsers share one path: the base rule picks the base and steps past a
 * prefix, then digits are folded into a 64-bit value until a byte is not a digit of that base. The
 * plain parsers wrap and report where they stopped, while the strict ones also reject overflow,
 * missing digits and trailing text. No state is kept between calls.
 */
#include "decompressor/string_helpers.h"

int bytes_differ(const void* a, const void* b, u32 n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (u32 i = 0; i < n; ++i) {
    if (x[i] != y[i]) return 1;
  }
  return 0;
}

int text_compare(const char* a, const char* b) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  u32 i = 0;
  while (x[i] == y[i] && x[i] != 0) ++i;
  return int(x[i]) - int(y[i]);
}

int text_compare_n(const char* a, const char* b, u32 n) {
  const u8* x = reinterpret_cast<const u8*>(a);
  const u8* y = reinterpret_cast<const u8*>(b);
  for (u32 i = 0; i < n; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    // The bytes are equal here, so a NUL ends both strings and reading on would pass their ends.
    if (x[i] == 0) break;
  }
  return 0;
}

u32 text_size(const char* s) {
  u32 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

u32 text_size_max(const char* s, u32 max) {
  u32 n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

const char* text_find(const char* haystack, const char* needle) {
  u32 wanted = text_size(needle);
  if (wanted == 0) return haystack;
  u32 remaining = text_size(haystack);
  // remaining counts the bytes from p to the NUL, which keeps the comparison inside the text.
  // Finding "cd" in "abcd" matches when remaining is 2.
  for (const char* p = haystack; remaining >= wanted; ++p, --remaining) {
    if (!bytes_differ(p, needle, wanted)) return p;
  }
  return nullptr;
}

const char* text_find_char(const char* s, int ch) {
  const char wanted = static_cast<char>(ch);
  for (;; ++s) {
    if (*s == wanted) return s;
    if (*s == 0) return nullptr;
  }
}

namespace {

constexpr u32 not_a_digit = 0xFFFFFFFF;  // not below any base

u32 digit_value(u8 b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return not_a_digit;
}

bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// The base rule: returns the effective base and moves *s past a prefix it skips.
u32 apply_base_rule(const char** s, u32 base) {
  if (base == 0) {
    // "0x1F" gives base 16 at "1F"; "0xg" falls through to base 8, so the parser takes the 0 and
    // stops at the x.
    if (is_hex_prefix(*s) && digit_value(u8((*s)[2])) < 16) {
      *s += 2;
      return 16;
    }
    return (*s)[0] == '0' ? 8 : 10;
  }
  if (base == 16 && is_hex_prefix(*s)) *s += 2;
  return base;
}

// value * base + digit, modulo 2^64, built from 32-bit halves so that no 64-bit division or
// multiplication helper is needed on the bare machine. *carry_out says whether the exact
// result passed 2^64 - 1.
u64 multiply_add(u64 value, u32 base, u32 digit, bool* carry_out) {
  u64 low = u64(u32(value)) * base + digit;
  // Adds the low half's carry: 0xFFFFFFFF * 16 + 15 leaves 15 here and 0xFFFFFFFF below, giving
  // 0xFFFFFFFFF.
  u64 high = u64(u32(value >> 32)) * base + (low >> 32);
  *carry_out = (high >> 32) != 0;
  return (high << 32) | u32(low);
}

}  // namespace

u64 parse_unsigned64(const char* s, const char** end, u32 base) {
  base = apply_base_rule(&s, base);
  u64 value = 0;
  for (;; ++s) {
    u32 digit = digit_value(u8(*s));
    if (digit >= base) break;
    bool carry;
    value = multiply_add(value, base, digit, &carry);
  }
  if (end) *end = s;
  return value;
}

s32 parse_signed(const char* s, const char** end, u32 base) {
  // Negating as unsigned avoids signed overflow: "-2147483648" becomes 0x80000000, the lowest s32.
  if (*s == '-') return s32(0u - u32(parse_unsigned64(s + 1, end, base)));
  return s32(u32(parse_unsigned64(s, end, base)));
}

int parse_unsigned64_strict(const char* s, u32 base, u64* out) {
  if (*s == '+') ++s;
  base = apply_base_rule(&s, base);
  u64 value = 0;
  u32 digits = 0;
  bool overflow = false;
  for (;; ++s, ++digits) {
    u32 digit = digit_value(u8(*s));
    if (digit >= base) break;
    // The exact carry test: the same verdict as comparing with (2^64 - 1 - digit) / base once
    // the value has reached 2^60, and also right for bases above 16.
    bool carry;
    value = multiply_add(value, base, digit, &carry);
    // Kept once set, because the wrapped value may take later digits without a carry.
    if (carry) overflow = true;
  }
  if (overflow) return parse_out_of_range;
  // The 0 that selects base 8 is not skipped, so "0" counts one digit and passes.
  if (digits == 0) return parse_malformed;
  if (*s == '\n') ++s;
  if (*s != 0) return parse_malformed;
  *out = value;
  return 0;
}

int parse_unsigned32_strict(const char* s, u32 base, u32* out) {
  u64 value;
  int result = parse_unsigned64_strict(s, base, &value);
  if (result != 0) return result;
  if (value > 0xFFFFFFFFu) return parse_out_of_range;
  *out = u32(value);
  return 0;
}

void fill_bytes(void* dst, int byte, u32 n) {
  u8* d = static_cast<u8*>(dst);
  for (u32 i = 0; i < n; ++i) d[i] = u8(byte);
}

void* move_bytes(void* dst, const void* src, u32 n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  const u32 da = u32(reinterpret_cast<uintptr_t>(d));
  const u32 sa = u32(reinterpret_cast<uintptr_t>(s));
  // Subtracting avoids computing src + n, which could wrap. With src 100, dst 104 and n 10, a
  // forward copy would overwrite byte 104 before reading it.
  if (sa < da && da - sa < n) {
    while (n != 0) {
      --n;
      d[n] = s[n];
    }
    return dst;
  }
  u32 words = n / 4;
  for (u32 i = 0; i < words; ++i) {
    u32 w;
    // The whole word is loaded before the store, so a dst just below src overwrites only bytes
    // already read.
    __builtin_memcpy(&w, s + 4 * i, 4);
    __builtin_memcpy(d + 4 * i, &w, 4);
  }
  for (u32 i = words * 4; i < n; ++i) d[i] = s[i];
  return dst;
}
