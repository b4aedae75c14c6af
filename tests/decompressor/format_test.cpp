// The bounded formatter and the decompressor's formatted halt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/boot_params.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/bounded_format.h"
#include "decompressor/formatted_halt.h"
#include "decompressor/machine.h"
#include "decompressor/vga_console.h"
#include "tests/decompressor/machine_double.h"

namespace {
struct formatted {
  std::string text;  // the buffer's first capacity bytes
  s32 result;
};

// The 0x7E fill makes bytes the formatter left alone visible, and building the string with an
// explicit length keeps NULs in it. The capacity must not exceed 64, or both the formatter and the
// copy could run past the buffer.
template <typename... Args>
formatted format(u32 capacity, const char* f, Args... args) {
  char buffer[64];
  memset(buffer, 0x7E, sizeof buffer);
  s32 result = format_to_buffer(buffer, capacity, f, args...);
  return {std::string(buffer, capacity), result};
}

// Unbounded in effect: the text up to its NUL.
template <typename... Args>
std::string text(const char* f, Args... args) {
  char buffer[64];
  s32 result = format_to_buffer(buffer, sizeof buffer, f, args...);
  std::string out(buffer);
  EXPECT_EQ(static_cast<s32>(out.size()), result) << f;
  return out;
}

const char16_t e_acute_a[] = {0x00E9, 0x0041, 0};
// One surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
const char16_t smiley[] = {0xD83D, 0xDE00, 0};
const char16_t lone_low[] = {0xDC00, 0};
const char16_t a_e_acute[] = {0x0041, 0x00E9, 0};
const char16_t a_lone_high[] = {0x0041, 0xD800, 0};
}  // namespace

TEST(bounded_format, conversions) {
  EXPECT_EQ(text("%d", -42), "-42");
  EXPECT_EQ(text("%05d", -42), "-0042");
  EXPECT_EQ(text("%+d", 0), "+0");
  EXPECT_EQ(text("% d", 7), " 7");
  EXPECT_EQ(text("%-5d|", 3), "3    |");
  // Precision 0 with value 0 yields no digits at all; the brackets make the empty result visible.
  EXPECT_EQ(text("[%.0d]", 0), "[]");
  EXPECT_EQ(text("[%.0hhu]", 0), "[]");
  EXPECT_EQ(text("%.0hhu", 24), "24");
  // Only the low byte counts, read as signed: 200 - 256 = -56.
  EXPECT_EQ(text("%hhd", 200), "-56");
  EXPECT_EQ(text("%hu", 65536 + 5), "5");
  EXPECT_EQ(text("%lu %u", 5, 6), "5 6");
  EXPECT_EQ(text("%llu", 0xFFFFFFFFFFFFFFFFull), "18446744073709551615");
  EXPECT_EQ(text("%lld", static_cast<long long>(0x8000000000000000ull)), "-9223372036854775808");
  EXPECT_EQ(text("%llu", 10000000000000000000ull), "10000000000000000000");
  // 2^32 has a zero low half, so a conversion that lost the high half would print 0.
  EXPECT_EQ(text("%llu", 4294967296ull), "4294967296");
  EXPECT_EQ(text("%llx", 0x123456789ABCDEFull), "123456789abcdef");
  EXPECT_EQ(text("%#x", 255), "0xff");
  EXPECT_EQ(text("%#X", 255), "0XFF");
  EXPECT_EQ(text("%#x", 0), "0x0");
  EXPECT_EQ(text("[%#.0x]", 0), "[]");
  EXPECT_EQ(text("%#o", 8), "010");
  EXPECT_EQ(text("%#o", 0), "0");
  // The width of 8 includes the prefix: two characters of "0x" and six digits.
  EXPECT_EQ(text("%#08x", 0x1f), "0x00001f");
  EXPECT_EQ(text("%p", 0x1234), "00001234");
  EXPECT_EQ(text("%08lx", 0x1234), "00001234");
  // A negative width taken from the arguments means left-justified: -3 pads "2" to three columns
  // on the right.
  EXPECT_EQ(text("%*d|%-*d|", 4, 1, -3, 2), "   1|2  |");
  EXPECT_EQ(text("%.*d", 3, 5), "005");
  EXPECT_EQ(text("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(text("[%.5s]", static_cast<const char*>(nullptr)), "[]");
  EXPECT_EQ(text("%.3s", "abcdef"), "abc");
  EXPECT_EQ(text("%5s", "ab"), "   ab");
  EXPECT_EQ(text("%-4c|", 'x'), "x   |");
  EXPECT_EQ(text("100%%"), "100%");
}

TEST(bounded_format, utf16_strings_become_utf8) {
  EXPECT_EQ(text("%ls", e_acute_a), "\xC3\xA9" "A");
  EXPECT_EQ(text("%ls", smiley), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text("%ls", lone_low), "\xEF\xBF\xBD");
  // The precision of %ls counts UTF-8 bytes: A uses one of the two, and the next character needs
  // two more.
  EXPECT_EQ(text("%.*ls", 2, a_e_acute), "A");    // the 2-byte character does not fit
  EXPECT_EQ(text("%.*ls", 4, a_lone_high), "A");  // a high surrogate needs room for 4
  EXPECT_EQ(text("%lc", 0xE9), "\xC3\xA9");
  // Unlike %c, which emits a zero byte, %lc with 0 emits nothing.
  EXPECT_EQ(text("[%lc]", 0), "[]");
  EXPECT_EQ(text("%lc", 0xD800), "\xEF\xBF\xBD");
}

TEST(bounded_format, bound_and_result) {
  formatted cut = format(8, "abcdefghijkl");
  EXPECT_EQ(cut.text, std::string("abcdefg\0", 8));
  EXPECT_EQ(cut.result, 12);

  char untouched = 0x7E;
  EXPECT_EQ(format_to_buffer(&untouched, 0, "abc"), 3);
  EXPECT_EQ(untouched, 0x7E);

  // A multi-byte character goes in whole or not at all.
  formatted utf = format(3, "%ls", a_e_acute);
  // The two-byte character would fill bytes 1 and 2 and leave no room for the NUL, so both are
  // zero rather than 0x7E; the result still counts 1 + 2 bytes.
  EXPECT_EQ(utf.text, std::string("A\0\0", 3));
  EXPECT_EQ(utf.result, 3);

  // A zero byte from %c is output and counted.
  formatted zero = format(4, "%cb", 0);
  // The fourth byte is compared with itself, so the test asserts nothing about it.
  EXPECT_EQ(zero.text, std::string("\0b\0", 3) + zero.text[3]);
  EXPECT_EQ(zero.result, 2);

  // Padding past the bound is counted, not written.
  formatted wide = format(4, "%10d", 1);
  EXPECT_EQ(wide.text, std::string("   \0", 4));
  EXPECT_EQ(wide.result, 10);
}

TEST(bounded_format, unknown_conversion_ends_output) {
  struct row {
    const char* format;
    const char* shown;
  };
  const row rows[] = {
      {"ab%zcd", "ab"}, {"ab%ncd", "ab"}, {"ab%", "ab"}, {"ab%5%cd", "ab"}, {"x%Lu", "x"},
  };
  for (const row& r : rows) {
    char buffer[16];
    memset(buffer, 0x7E, sizeof buffer);
    // The single argument 1 is there for rows that might fetch one; a %n that stored a count would
    // write to address 1.
    s32 result = format_to_buffer(buffer, sizeof buffer, r.format, 1);
    EXPECT_STREQ(buffer, r.shown) << r.format;
    EXPECT_EQ(result, static_cast<s32>(strlen(r.shown))) << r.format;
  }
}

// Reads row y of an 80-column colour text screen in the decompressor's fake memory.
std::string screen_row(int y) {
  std::string row;
  for (int x = 0; x < 80; ++x) row.push_back(static_cast<char>(fake_memory()[0xB8000 + 2 * (y * 80 + x)]));
  // The set needs its explicit length 2, since a plain literal would end at the NUL. On a blank
  // row the search gives npos, and npos + 1 wraps to 0, so the result is empty.
  return row.substr(0, row.find_last_not_of(std::string("\0 ", 2)) + 1);
}

TEST(formatted_halt, formats_drops_one_trailing_newline_and_halts) {
  reset_machine_double();
  boot_params block{};
  active_boot_params = &block;
  console_columns = 80;
  console_rows = 25;
  console_video_memory = colour_video_memory;
  console_crt_port = colour_crt_port;
  port_access_table.write_byte = port_write_byte;
  // The zeroed block starts the cursor at row 0, so the text lands on row 2, its remaining newline
  // leads to row 3 and the closing frame to row 5. Keeping both newlines would give row 6,
  // dropping both row 4.
  EXPECT_THROW(halt_with_formatted_message("bad value %u at %#x\n\n", 7u, 0x10u),
               machine_halt_exception);
  EXPECT_EQ(halt_count(), 1);
  // "\n\n", the text with one of its two newlines left, "\n\n", " -- System halted".
  EXPECT_EQ(screen_row(2), "bad value 7 at 0x10");
  EXPECT_EQ(screen_row(3), "");
  EXPECT_EQ(screen_row(5), " -- System halted");
  // These globals outlive the test: zero dimensions switch the console off, and the pointer must
  // not keep referring to the local block.
  console_columns = console_rows = 0;
  active_boot_params = nullptr;
}
