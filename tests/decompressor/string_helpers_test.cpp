/*
 * Pins down the exact results of the text, byte and number helpers, including what they give for
 * empty text, high bytes, overflow and overlapping memory. Most tests walk a table of rows and put
 * the row's input into the failure message, so a failing row is named and the remaining rows still
 * run. The number parsers form two groups. The lenient ones wrap or truncate and report through an
 * end pointer where they stopped; the strict ones return 0, -22 or -34 and write their output on
 * success alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompressor/string_helpers.h"

namespace {

// The result is the difference of the two bytes, not just its sign: "a" against "" gives 97 - 0,
// and "ab" against "abc" gives 0 - 99. Bytes count as unsigned, so "\xff" against "a" is 255 - 97
// = 158; signed chars would give -98.
TEST(TextCompare, UnsignedDifferenceAtFirstMismatch) {
  struct row { const char* a; const char* b; int expected; };
  const row rows[] = {
      {"a", "", 97}, {"ab", "abc", -99}, {"\xff", "a", 158}, {"abc", "abc", 0}, {"", "", 0},
  };
  for (const row& r : rows) EXPECT_EQ(text_compare(r.a, r.b), r.expected) << r.a << " / " << r.b;
}

// Unlike text_compare, the result here is reduced to -1, 0 or 1.
TEST(TextCompareN, StopsAtNOrAtTheCommonEnd) {
  struct row { const char* a; const char* b; u32 n; int expected; };
  const row rows[] = {
      {"abc", "abd", 2, 0}, {"abc", "abd", 3, -1}, {"abd", "abc", 3, 1},
      {"\xff", "a", 1, 1},  // unsigned bytes
      {"ab", "ab", 10, 0},  // both end together within n
      {"ab", "abc", 10, -1},
  };
  for (const row& r : rows) EXPECT_EQ(text_compare_n(r.a, r.b, r.n), r.expected) << r.a << "/" << r.b << " " << r.n;
  // n = 0 reads neither text.
  EXPECT_EQ(text_compare_n(nullptr, nullptr, 0), 0);
}

// Both orders of unequal bytes give 1, so the result tells equality and cannot be used for
// sorting.
TEST(BytesDiffer, ZeroOrOneWithoutOrder) {
  EXPECT_EQ(bytes_differ("abc", "abc", 3), 0);
  EXPECT_EQ(bytes_differ("abc", "abd", 3), 1);
  EXPECT_EQ(bytes_differ("abd", "abc", 3), 1);
  EXPECT_EQ(bytes_differ("ab\0x", "ab\0y", 3), 0);  // NUL is an ordinary byte
  EXPECT_EQ(bytes_differ("a", "b", 0), 0);
}

TEST(TextSize, CountsToNulOrMax) {
  EXPECT_EQ(text_size(""), 0u);
  EXPECT_EQ(text_size("abc"), 3u);
  EXPECT_EQ(text_size_max("abc", 0), 0u);
  EXPECT_EQ(text_size_max("abc", 2), 2u);
  EXPECT_EQ(text_size_max("abc", 5), 3u);
  // Reads no further than max: the byte after is not a NUL and must not be touched.
  const char unterminated[2] = {'x', 'y'};
  EXPECT_EQ(text_size_max(unterminated, 2), 2u);
}

// An empty needle matches at the start, even in an empty haystack.
TEST(TextFind, FirstMatchOrNothing) {
  struct row { const char* haystack; const char* needle; int offset; };  // -1: none
  const row rows[] = {
      {"aaab", "ab", 2}, {"", "", 0}, {"abc", "", 0}, {"abc", "abcd", -1},
      {"", "a", -1},     {"abc", "c", 2}, {"abcabc", "ca", 2}, {"abc", "abc", 0},
  };
  for (const row& r : rows) {
    const char* found = text_find(r.haystack, r.needle);
    if (r.offset < 0) {
      EXPECT_EQ(found, nullptr) << r.haystack << " / " << r.needle;
    } else {
      EXPECT_EQ(found, r.haystack + r.offset) << r.haystack << " / " << r.needle;
    }
  }
}

// The last case needs a byte comparison: where char is signed, the stored '\xe9' is negative and
// would not equal 0xe9 unless converted first.
TEST(TextFindChar, FindsTheTerminatorToo) {
  const char* s = "abc";
  EXPECT_EQ(text_find_char(s, 0), s + 3);
  EXPECT_EQ(text_find_char(s, 'b'), s + 1);
  EXPECT_EQ(text_find_char(s, 'z'), nullptr);
  const char high[] = "a\xe9";
  EXPECT_EQ(text_find_char(high, 0xe9), high + 1);
}

// Base 0 takes the base from the prefix: "0X1F" is hexadecimal 31 and "017" is octal 15. A 0x
// counts as that prefix only when a hexadecimal digit follows, so "0xg" ends after its 0. In "08"
// the 8 is no octal digit, so one character is consumed.
TEST(ParseUnsigned64, BaseRuleAndEnd) {
  struct row { const char* text; u32 base; u64 value; int consumed; };
  const row rows[] = {
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"aB", 16, 171, 2},
      {"ffffffffffffffffff", 16, 0xFFFFFFFFFFFFFFFFull, 18},  // wraps modulo 2^64
      {"10000000000000000", 16, 0, 17},                         // 2^64 wraps to 0
      {"", 0, 0, 0},
      {"-5", 0, 0, 0},      // no sign
      {"0xg", 0, 0, 1},     // base 8, the x ends the number
      {"0xg", 16, 0, 2},    // prefix skipped, the g ends it
      {"08", 0, 0, 1},
      {"0x1f", 10, 0, 1},
      {"12a", 10, 12, 2},
      {"777", 8, 511, 3},
      {"\xb1", 16, 0, 0},   // high bytes are no digits
      {"18446744073709551615", 10, 0xFFFFFFFFFFFFFFFFull, 20},
  };
  for (const row& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned64(r.text, &end, r.base), r.value) << r.text;
    EXPECT_EQ(end - r.text, r.consumed) << r.text;
  }
  // The end pointer may be null when the caller does not need it.
  EXPECT_EQ(parse_unsigned64("42", nullptr, 10), 42u);
}

// 4294967297 is 2^32 + 1, so its low 32 bits leave 1. In "--5" one sign is consumed and no digit
// follows it, which gives 0 with the end one character in.
TEST(ParseSigned, OneSignAndLow32Bits) {
  struct row { const char* text; u32 base; s32 value; int consumed; };
  const row rows[] = {
      {"-0x10", 0, -16, 5}, {"--5", 0, 0, 1}, {"4294967297", 10, 1, 10},
      {"-2147483648", 10, INT32_MIN, 11}, {"123", 0, 123, 3},
  };
  for (const row& r : rows) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed(r.text, &end, r.base), r.value) << r.text;
    EXPECT_EQ(end - r.text, r.consumed) << r.text;
  }
}

// One leading plus and one trailing newline are accepted. Other malformed text gives -22, a value
// of 2^64 or more gives -34.
TEST(ParseStrict, ResultsAndOut) {
  constexpr u64 untouched = 0x5A5A5A5A5A5A5A5Aull;
  struct row { const char* text; u32 base; int result; u64 value; };
  const row rows[] = {
      {"10\n", 10, 0, 10},
      {"10\n\n", 10, -22, untouched},
      {"+0x1f", 0, 0, 31},
      {"-1", 0, -22, untouched},
      {"+", 0, -22, untouched},
      {"", 10, -22, untouched},
      {"18446744073709551615", 10, 0, 0xFFFFFFFFFFFFFFFFull},
      {"18446744073709551616", 10, -34, untouched},
      {"18446744073709551616xyz", 10, -34, untouched},  // -34 wins over -22
      {"0x", 0, -22, untouched},
      {"0x", 16, -22, untouched},
      {"ffffffffffffffff", 16, 0, 0xFFFFFFFFFFFFFFFFull},
      {"10000000000000000", 16, -34, untouched},
      {"1777777777777777777777", 8, 0, 0xFFFFFFFFFFFFFFFFull},
      {"2000000000000000000000", 8, -34, untouched},
      {"12 ", 10, -22, untouched},
      {"++1", 10, -22, untouched},
  };
  for (const row& r : rows) {
    // Set afresh for each row, so that a write made on a failing row shows up as a changed value.
    u64 out = untouched;
    EXPECT_EQ(parse_unsigned64_strict(r.text, r.base, &out), r.result) << r.text;
    EXPECT_EQ(out, r.value) << r.text;
  }
}

TEST(ParseStrict, BasesAboveSixteenStillDetectOverflow) {
  // 17^16 > 2^64: with a base above 16 an overflow can happen before the value reaches 2^60.
  u64 out = 7;
  EXPECT_EQ(parse_unsigned64_strict("10000000000000000", 17, &out), -34);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(parse_unsigned64_strict("1000000000000000", 17, &out), 0);
  EXPECT_EQ(out, 2862423051509815793ull);  // 17^15
}

// 4294967296 fits 64 bits but not 32, and 99999999999999999999 fits neither; both give -34. The
// last check still finds the earlier success's 0xFFFFFFFF, so neither failure after it wrote to
// out.
TEST(ParseUnsigned32Strict, RangeOfFourBytes) {
  u32 out = 0x12345678;
  EXPECT_EQ(parse_unsigned32_strict("4294967296", 10, &out), -34);
  EXPECT_EQ(out, 0x12345678u);
  EXPECT_EQ(parse_unsigned32_strict("4294967295", 10, &out), 0);
  EXPECT_EQ(out, 0xFFFFFFFFu);
  EXPECT_EQ(parse_unsigned32_strict("x", 10, &out), -22);
  EXPECT_EQ(parse_unsigned32_strict("99999999999999999999", 10, &out), -34);
  EXPECT_EQ(out, 0xFFFFFFFFu);
}

// In the first row a forward byte copy would read bytes it had already overwritten and give
// "ababababij".
TEST(MoveBytes, OverlapBothWays) {
  struct row { int dst; int src; u32 n; const char* expected; };
  const row rows[] = {
      {2, 0, 6, "ababcdefij"},  // dst inside the source: copied from the end
      {0, 2, 6, "cdefghghij"},  // dst below the source: forward
      {0, 0, 10, "abcdefghij"},
      {1, 0, 9, "aabcdefghi"},
      {5, 0, 5, "abcdeabcde"},  // touching, no overlap
      {3, 0, 0, "abcdefghij"},
  };
  for (const row& r : rows) {
    char buffer[11] = "abcdefghij";
    EXPECT_EQ(move_bytes(buffer + r.dst, buffer + r.src, r.n), buffer + r.dst);
    EXPECT_EQ(std::string(buffer), r.expected) << r.dst << " " << r.src << " " << r.n;
  }
}

TEST(FillBytes, ExactlyNBytes) {
  char buffer[8] = "abcdefg";
  fill_bytes(buffer + 1, 0x158, 5);  // only the low byte is stored
  EXPECT_EQ(std::string(buffer), "aXXXXXg");
  fill_bytes(buffer, 0, 0);
  EXPECT_EQ(buffer[0], 'a');
}

}  // namespace
