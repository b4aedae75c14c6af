/*
 * Pins down the output of the setup code's own printf, then follows formatted text to its two
 * outputs, the BIOS teletype service and the serial port. The pure formatting tests need only a
 * buffer, while the printing tests run on the fake machine and compare what reached the screen and
 * the UART.
 */
#include <gtest/gtest.h>

#include <string>

#include "setup16/setup_console.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

struct format_case {
  const char* format;
  u32 a, b;  // argument slots (unused ones are ignored)
  const char* expected;
};

// Both slots are passed every time, and a format that uses fewer ignores the rest. The returned
// count must equal the string length, terminator excluded.
std::string format(const char* f, u32 a, u32 b) {
  char buffer[256];
  int n = format_unbounded(buffer, f, a, b);
  EXPECT_EQ(n, static_cast<int>(std::string(buffer).size())) << f;
  return buffer;
}

}  // namespace

TEST(formatter, conversions_flags_width_and_precision) {
  // Some results differ from standard C: %#o of 0 gives 00, and %.d of 0 still prints a digit. A
  // negative * width means left alignment. The 0x prefix counts towards the width, so %#06x leaves
  // four places for 255. An unknown conversion is echoed with its percent sign; in %hhd that is
  // the second h, after which d is plain text.
  const format_case cases[] = {
      {"%03X", 0x0F00, 0, "F00"},
      {"%03X", 5, 0, "005"},
      {"%x", 0xABC, 0, "abc"},
      {"%p", 0x1234, 0, "00001234"},
      {"%8p", 0x1234, 0, "    1234"},
      {"%d", static_cast<u32>(-5), 0, "-5"},
      {"%u", static_cast<u32>(-5), 0, "4294967291"},
      {"%+d", 5, 0, "+5"},
      {"%+u", 5, 0, "5"},
      {"% d", 5, 0, " 5"},
      {"%+ d", 5, 0, "+5"},
      {"%hd", 0x1FFFF, 0, "-1"},
      {"%hu", 0x1FFFF, 0, "65535"},
      {"%.3d", 7, 0, "007"},
      {"%5.3d", 7, 0, "  007"},
      {"%-05d", 7, 0, "7    "},
      {"%05d", static_cast<u32>(-7), 0, "-0007"},
      {"%5d", static_cast<u32>(-7), 0, "   -7"},
      {"%#x", 255, 0, "0xff"},
      {"%#X", 255, 0, "0XFF"},
      {"%#o", 8, 0, "010"},
      {"%#o", 0, 0, "00"},
      {"%#6x", 255, 0, "  0xff"},
      {"%#06x", 255, 0, "0x00ff"},
      {"%*d", static_cast<u32>(-4), 7, "7   "},
      {"%*d", 4, 7, "   7"},
      {"%.*d", static_cast<u32>(-3), 7, "7"},
      {"%.d", 0, 0, "0"},
      {"%i", 0x80000000, 0, "-2147483648"},
      {"%lu", 42, 0, "42"},
      {"%o", 8, 0, "10"},
      {"%3c", 'a', 0, "  a"},
      {"%-3c|", 'a', 0, "a  |"},
      {"%q", 0, 0, "%q"},
      {"%hhd", 0, 0, "%hd"},
      {"100%", 0, 0, "100%"},
      {"%5%", 0, 0, "%"},
      {"a%%b", 0, 0, "a%b"},
  };
  for (auto& c : cases) EXPECT_EQ(format(c.format, c.a, c.b), c.expected) << c.format;
}

TEST(formatter, strings_are_limited_by_precision_and_padded) {
  char buffer[64];
  format_unbounded(buffer, "%.2s|%-4s|%4s|%s", "abc", "ab", "ab", "");
  EXPECT_STREQ(buffer, "ab|ab  |  ab|");
}

TEST(formatter, n_stores_the_count_and_integer_returns_its_end) {
  char buffer[64];
  int seen = -1;
  format_unbounded(buffer, "abc%nde", &seen);
  EXPECT_EQ(seen, 3);
  // format_integer writes no terminator, so the caller adds it at the returned end.
  char* end = format_integer(buffer, 255, 16, 6, -1, format_prefix | format_lower | format_zero_pad);
  *end = 0;
  EXPECT_STREQ(buffer, "0x00ff");
  EXPECT_EQ(end - buffer, 6);
}

class print_test : public setup_machine_test {};

TEST_F(print_test, newline_reaches_screen_and_serial_as_cr_lf) {
  auto& uart = setup_fake::ports().add_uart(0x3F8);
  early_serial_port = 0x3F8;
  // The count is 5 because the carriage return is added on output, after formatting; six
  // characters reach each device.
  EXPECT_EQ(print_formatted("%s=%d\n", "x", 12), 5);
  EXPECT_EQ(screen(), "x=12\r\n");
  EXPECT_EQ(uart.transmitted, "x=12\r\n");
  auto& call = setup_fake::bios().calls.at(0);
  EXPECT_EQ(call.vector, 0x10);
  EXPECT_EQ(call.in.ah, 0x0E);
  EXPECT_EQ(call.in.bx, 0x0007);
  EXPECT_EQ(call.in.cx, 1);
}

TEST_F(print_test, stuck_serial_port_costs_65535_reads_and_still_gets_the_character) {
  auto& uart = setup_fake::ports().add_uart(0x2F8);
  // The transmitter never reports empty, so only the bound on the polling loop ends the wait, and
  // the character is then sent anyway.
  uart.thr_empty = false;
  early_serial_port = 0x2F8;
  teletype_write_char('A');
  EXPECT_EQ(uart.lsr_reads, 65535);
  EXPECT_EQ(uart.transmitted, "A");
}

TEST_F(print_test, long_output_is_written_whole) {
  // 2000 characters plus one digit: neither the count nor the screen may show a cut.
  std::string long_text(2000, 'y');
  EXPECT_EQ(print_formatted("%s%d", long_text.c_str(), 7), 2001);
  EXPECT_EQ(screen(), long_text + "7");
}
