#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline_scan.h"
#include "tests/decompressor/machine_double.h"

namespace {

u32 address_of(const void* p) { return u32(uintptr_t(p)); }

TEST(ScanOptionWord, PositionOfTheFirstExactWord) {
  struct row { const char* line; const char* option; s32 expected; };
  const row rows[] = {
      {"a b mem_encrypt=on", "mem_encrypt=on", 5},
      {"mem mem_encrypt=on", "mem_encrypt=on", 5},
      {"xdebug debug", "debug", 8},
      {"debugx debug", "debug", 8},
      {"debug debug", "debug", 1},
      {"", "debug", 0},
      {"  debug", "debug", 3},
      {"deb", "debug", 0},
      {"a\tdebug\nb", "debug", 3},     // control bytes separate words like blanks
      {"a\x01" "debug", "debug", 3},
      {"mem_encrypt=onx", "mem_encrypt=on", 0},
      {"xmem_encrypt=on", "mem_encrypt=on", 0},
      {"debug", "", 0},               // an empty option never matches
      {"\xe9t\xe9 x", "\xe9t\xe9", 1},  // high bytes are word bytes
  };
  for (const row& r : rows) EXPECT_EQ(scan_option_word(address_of(r.line), r.option), r.expected) << r.line;
  EXPECT_EQ(scan_option_word(0, "debug"), -1);
}

TEST(ScanOptionValue, ValueOfTheLastMatchingWord) {
  struct row { const char* line; s32 expected; const char* value; };
  const row rows[] = {
      {"console=ttyS0,115200", 12, "ttyS0,115200"},
      {"console=a console=bcd", 3, "bcd"},
      {"console=abc console=d", 1, "d"},  // a later, shorter value replaces the buffer
      {"console= x", 0, ""},
      {"console=", 0, ""},
      {"consolex=1", -1, ""},
      {"xconsole=1", -1, ""},
      {"con=sole=1", -1, ""},
      {"console==a", 2, "=a"},
      {"", -1, ""},
      {"a\tconsole=z\nb", 1, "z"},
  };
  for (const row& r : rows) {
    char buffer[64];
    std::memset(buffer, 'q', sizeof buffer);
    EXPECT_EQ(scan_option_value(address_of(r.line), "console", buffer, sizeof buffer), r.expected) << r.line;
    EXPECT_STREQ(buffer, r.value) << r.line;
  }
}

TEST(ScanOptionValue, TruncatesButReportsTheFullLength) {
  char buffer[4];
  EXPECT_EQ(scan_option_value(address_of("v=abcdefg"), "v", buffer, 4), 7);
  EXPECT_STREQ(buffer, "abc");
  char untouched[2] = {'q', 'q'};
  EXPECT_EQ(scan_option_value(address_of("v=abc"), "v", untouched, 0), 3);
  EXPECT_EQ(untouched[0], 'q');
  EXPECT_EQ(scan_option_value(0, "v", untouched, 2), -1);
  EXPECT_EQ(untouched[0], 'q');
  // An empty option matches every word that begins with "=".
  char value[8];
  EXPECT_EQ(scan_option_value(address_of("a =x b"), "", value, sizeof value), 1);
  EXPECT_STREQ(value, "x");
}

// A line with no NUL inside the 64 KiB window, counted from the 16-byte boundary at or below
// its address: the scan stops at the window end.
class CommandLineWindow : public ::testing::Test {
 protected:
  std::vector<u8> memory = std::vector<u8>(0x30000, 'x');
  u32 line = 0;
  u32 window_end = 0;
  void SetUp() override {
    line = (address_of(memory.data()) + 0x100) | 0x7;  // not on a 16-byte boundary
    window_end = command_line_window_end(line);
    ASSERT_EQ(window_end, (line & ~0xFu) + 0x10000);
    memory.back() = 0;
  }
  u8* at(u32 address) { return memory.data() + (address - address_of(memory.data())); }
  void put(u32 address, const char* text) { std::memcpy(at(address), text, std::strlen(text)); }
};

TEST_F(CommandLineWindow, WordEndingAtTheWindowEdgeIsNotReported) {
  put(line, " ");
  put(window_end - 6, " debug");  // its last byte is the last byte of the window
  EXPECT_EQ(scan_option_word(line, "debug"), 0);
  put(window_end - 7, " debug ");  // ends one byte earlier, the separator inside
  EXPECT_EQ(scan_option_word(line, "debug"), s32(window_end - 6 - line + 1));
}

TEST_F(CommandLineWindow, ValueStopsAtTheWindowEdge) {
  put(window_end - 4, " v=abcdef");  // only the value byte a lies inside; b and on are beyond
  char buffer[16];
  EXPECT_EQ(scan_option_value(line, "v", buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "a");
}

TEST(CommandLineNearFourGib, ValueIsReadUpToTheLastByteAndNoFurther) {
  reset_machine_double();
  u8* top = use_fake_top_memory();
  std::memcpy(top + 0xFFF0, "xx v=abcdefghijk", 16);  // no NUL: the value ends at 4 GiB
  std::memcpy(fake_memory(), "zz", 3);                // what a scan that wrapped would go on with
  char buffer[16];
  EXPECT_EQ(scan_option_value(0xFFFFFFF0, "v", buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "abcdefghijk");
  reset_machine_double();
}

TEST(BootOptionWrappers, ReadTheActiveBlocksCommandLine) {
  static boot_params block;
  const char* line = "quiet debug";
  block.boot_header.command_line_address = address_of(line);
  active_boot_params = &block;
  EXPECT_EQ(boot_cmdline_address(), address_of(line));
  EXPECT_EQ(boot_option_word("debug"), 7);
  char buffer[4];
  EXPECT_EQ(boot_option_value("quiet", buffer, sizeof buffer), -1);
  block.boot_header.command_line_address = 0;
  EXPECT_EQ(boot_option_word("debug"), -1);
  active_boot_params = nullptr;
}

}  // namespace
