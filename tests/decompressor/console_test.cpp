#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "decompressor/active_boot_params.h"
#include "decompressor/machine.h"
#include "decompressor/vga_console.h"
#include "tests/decompressor/machine_double.h"

namespace {

constexpr u8 fill = 0xA5;  // outside the screen, fake memory holds this and must keep it
// Every row has its own attribute, so a scroll that moves characters only is seen.
u8 row_attribute(u32 y) { return u8(0x10 + y); }

// Starts each test with an 80 by 25 colour screen and the cursor at 0,0, and clears the console
// globals afterwards, since they outlive the fixture.
class VgaConsole : public ::testing::Test {
 protected:
  boot_params block{};

  void SetUp() override {
    reset_machine_double();
    active_boot_params = &block;
    port_access_table.read_byte = port_read_byte;
    port_access_table.write_byte = port_write_byte;
    port_access_table.write_word = port_write_word;
    use_screen(80, 25, colour_video_memory, colour_crt_port);
  }
  void TearDown() override {
    console_columns = console_rows = console_video_memory = console_crt_port = 0;
    active_boot_params = nullptr;
  }

  // Blanks the screen and fills everything else. The stored cursor and the recorded port writes
  // stay as they are, so callers that reuse it set the cursor themselves.
  void use_screen(u32 width, u32 height, u32 memory, u32 port) {
    console_columns = width;
    console_rows = height;
    console_video_memory = memory;
    console_crt_port = port;
    for (u32 i = 0; i < fake_memory_size; ++i) fake_memory()[i] = fill;
    for (u32 i = 0; i < width * height; ++i) {
      fake_memory()[memory + 2 * i] = ' ';
      // The attribute is the odd byte of each cell; on 25 rows it runs from 0x10 to 0x28.
      fake_memory()[memory + 2 * i + 1] = row_attribute(i / width);
    }
  }
  void put_cursor(u8 x, u8 y) {
    block.display_info.cursor_col = x;
    block.display_info.cursor_row = y;
  }
  // Trailing blanks are cut, so an empty row reads as "" and printed blanks at the end of a row
  // cannot be seen here.
  std::string row(u32 y) const {
    std::string text;
    for (u32 x = 0; x < console_columns; ++x)
      text += char(fake_memory()[console_video_memory + 2 * (y * console_columns + x)]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  void expect_cursor(u8 x, u8 y) const {
    EXPECT_EQ(block.display_info.cursor_col, x);
    EXPECT_EQ(block.display_info.cursor_row, y);
  }
  // Every attribute byte as the scrolls left it (each moves the rows up, attributes with their
  // characters, and the last row keeps its own), every byte outside the screen untouched.
  void expect_only_characters_written(u32 scrolls = 0) const {
    const u32 start = console_video_memory;
    const u32 end = start + 2 * console_columns * console_rows;
    for (u32 a = start; a < end; a += 2) {
      const u32 y = (a - start) / 2 / console_columns;
      // After one scroll of 25 rows, row 0 shows 0x11, and rows 23 and 24 both show 0x28.
      ASSERT_EQ(fake_memory()[a + 1], row_attribute(std::min(y + scrolls, console_rows - 1)))
          << std::hex << a;
    }
    for (u32 a = 0; a < fake_memory_size; ++a) {
      if (a >= start && a < end) continue;
      ASSERT_EQ(fake_memory()[a], fill) << "byte outside the screen at 0x" << std::hex << a;
    }
  }
  // The four CRT writes that place the hardware cursor at cell n.
  static std::vector<port_write_record> cursor_writes(u16 port, u32 n) {
    // CRT registers 14 and 15 take the high and low byte of the cell number: cell 167 is 0x00A7,
    // so 0 and then 0xA7 are written.
    return {{port, 14, 1}, {u16(port + 1), u16(n >> 8), 1}, {port, 15, 1}, {u16(port + 1), u16(n & 0xFF), 1}};
  }
};

TEST_F(VgaConsole, WritesAtTheCursorAndMovesTheHardwareCursor) {
  put_cursor(3, 2);
  vga_console_write("hi\r\t");
  EXPECT_EQ(row(2), "   hi\r\t");  // only "\n" acts; other bytes are stored
  expect_cursor(7, 2);
  // Exactly one set of four writes: the hardware cursor moves once per call, not once per
  // character.
  EXPECT_EQ(port_writes(), cursor_writes(0x3D4, 2 * 80 + 7));
  expect_only_characters_written();
}

TEST_F(VgaConsole, FullRowWrapsAndNewlineAfterItLeavesAnEmptyRow) {
  const std::string eighty(80, 'w');
  vga_console_write(eighty.c_str());
  // The wrap happens with the 80th character, not with the next one, so the newline that follows
  // moves on from row 1.
  expect_cursor(0, 1);
  vga_console_write("\nz");
  EXPECT_EQ(row(0), eighty);
  EXPECT_EQ(row(1), "");
  EXPECT_EQ(row(2), "z");
  expect_cursor(1, 2);
}

TEST_F(VgaConsole, NewlineOnTheLastRowScrolls) {
  put_cursor(0, 0);
  vga_console_write("top");
  // The newline after "end" has no row 25 to go to, so all rows move up and "end" is found on row
  // 23.
  put_cursor(5, 24);
  vga_console_write("end\n");
  for (u32 y = 0; y < 23; ++y) EXPECT_EQ(row(y), "") << y;  // "top" left the screen
  EXPECT_EQ(row(23), "     end");
  EXPECT_EQ(row(24), "");
  expect_cursor(0, 24);
  expect_only_characters_written(1);
}

// The wrap after the last column of the bottom row scrolls: the row moves up whole, and the new
// bottom row is blank to its last cell.
TEST_F(VgaConsole, FullBottomRowWrapsIntoAScroll) {
  const std::string line = std::string(79, 'w') + "X";
  put_cursor(0, 24);
  vga_console_write(line.c_str());
  EXPECT_EQ(row(23), line);
  EXPECT_EQ(row(24), "");
  expect_cursor(0, 24);
  expect_only_characters_written(1);
}

TEST_F(VgaConsole, EmptyTextStillRewritesTheCursor) {
  put_cursor(10, 4);
  vga_console_write("");
  expect_cursor(10, 4);
  // Even without a character the call programs the CRT from the stored cursor.
  EXPECT_EQ(port_writes(), cursor_writes(0x3D4, 4 * 80 + 10));
}

TEST_F(VgaConsole, MonochromeScreenAndPorts) {
  use_screen(80, 25, mono_video_memory, mono_crt_port);
  vga_console_write("m");
  EXPECT_EQ(fake_memory()[0xB0000], 'm');
  EXPECT_EQ(fake_memory()[0xB8000], fill);
  EXPECT_EQ(port_writes(), cursor_writes(0x3B4, 1));
}

TEST_F(VgaConsole, SingleRowScreenClearsItsOnlyRow) {
  use_screen(10, 1, colour_video_memory, colour_crt_port);
  // There is no row above to keep "abc", so the newline just blanks the row and "d" lands at
  // column 0.
  vga_console_write("abc\nd");
  EXPECT_EQ(row(0), "d");
  expect_cursor(1, 0);
  expect_only_characters_written();
}

TEST_F(VgaConsole, InactiveConsoleDoesNothing) {
  // Either dimension being 0 turns output off, for text and numbers alike.
  for (auto [w, h] : {std::pair<u32, u32>{0, 25}, {80, 0}}) {
    console_columns = w;
    console_rows = h;
    put_cursor(3, 3);
    vga_console_write("x");
    print_number(5, 10, 1);
    expect_cursor(3, 3);
    EXPECT_TRUE(port_writes().empty());
    // The cell where the character would land on the fixture's 80-column screen.
    EXPECT_EQ(fake_memory()[0xB8000 + 2 * (3 * 80 + 3)], ' ');
  }
}

// The cursor comes from boot_params unchecked; a position outside the screen starts over at
// column 0 of the last row and nothing lands outside text memory.
TEST_F(VgaConsole, OutOfRangeCursorStartsOnTheLastRow) {
  use_screen(40, 10, colour_video_memory, colour_crt_port);
  struct cursor { u8 x, y; };
  // Column 40 and row 10 are the first invalid values; 39,200 shows that a valid column is dropped
  // too when the row is bad.
  for (cursor c : {cursor{40, 0}, cursor{0, 10}, cursor{255, 255}, cursor{39, 200}}) {
    put_cursor(c.x, c.y);
    vga_console_write("ab");
    EXPECT_EQ(row(9), "ab") << int(c.x) << "," << int(c.y);
    expect_cursor(2, 9);
    expect_only_characters_written();
  }
}

TEST_F(VgaConsole, HaltPrintsFramedMessageAndHalts) {
  put_cursor(0, 0);
  EXPECT_THROW(halt_with_message("x"), machine_halt_exception);
  EXPECT_EQ(halt_count(), 1);
  // Two newlines come before the message and two after it, hence rows 2 and 4; the halt line is 17
  // characters long.
  EXPECT_EQ(row(2), "x");
  EXPECT_EQ(row(4), " -- System halted");
  expect_cursor(17, 4);
}

TEST_F(VgaConsole, SilentHaltStillHalts) {
  // A silent console must suppress only the text, never the halt.
  console_rows = 0;
  EXPECT_THROW(halt_with_message("x"), machine_halt_exception);
  EXPECT_EQ(halt_count(), 1);
  EXPECT_TRUE(port_writes().empty());
}

TEST_F(VgaConsole, FramedWarningReturns) {
  put_cursor(0, 0);
  framed_warning("careful");
  EXPECT_EQ(row(2), "careful");
  // The warning ends with two newlines and returns, leaving the cursor ready for more output.
  expect_cursor(0, 4);
  EXPECT_EQ(halt_count(), 0);
}

TEST_F(VgaConsole, OverlappingMemcpyWarnsAndStillCopiesSafely) {
  put_cursor(0, 0);
  char buffer[11] = "abcdefghij";
  EXPECT_EQ(copy_bytes_warning_overlap(buffer + 2, buffer, 6), buffer + 2);
  // A plain forward byte copy would read bytes it had already overwritten and give "ababababij".
  EXPECT_STREQ(buffer, "ababcdefij");
  EXPECT_EQ(row(2), "Avoiding potentially unsafe overlapping memcpy()!");
  // Destination below the source, or apart from it: no warning.
  put_cursor(0, 10);
  char other[11] = "abcdefghij";
  copy_bytes_warning_overlap(other, other + 2, 6);
  // The source ends at byte 5, where the destination begins, so touching ranges do not count as
  // overlapping.
  copy_bytes_warning_overlap(other + 5, other, 5);
  EXPECT_STREQ(other, "cdefgcdefg");
  // With the cursor on row 10, a framed warning would have appeared here.
  EXPECT_EQ(row(12), "");
  expect_cursor(0, 10);
}

TEST_F(VgaConsole, NumbersWithMinimumDigits) {
  struct rowcase { u32 value, base, minimum; const char* text; };
  const rowcase rows[] = {
      {0xBEEF, 16, 8, "0000beef"}, {0, 10, 1, "0"}, {1234, 10, 1, "1234"},
      {0xFFFFFFFF, 2, 1, "11111111111111111111111111111111"}, {35, 36, 3, "00z"},
      {7, 10, 0, "7"},
  };
  for (const rowcase& r : rows) {
    // A fresh screen for each case: otherwise "0" printed over "0000beef" would read back as
    // "0000beef".
    use_screen(80, 25, colour_video_memory, colour_crt_port);
    put_cursor(0, 0);
    print_number(r.value, r.base, r.minimum);
    EXPECT_EQ(row(0), r.text);
  }
  use_screen(80, 25, colour_video_memory, colour_crt_port);
  put_cursor(0, 0);
  console_hex(0x1F);
  console_decimal(42);
  // Hex is padded to eight digits, decimal is not padded, and the second call continues at the
  // cursor.
  EXPECT_EQ(row(0), "0000001f42");
  // The digit buffer holds 47 digits: a larger minimum is capped there.
  put_cursor(0, 1);
  print_number(1, 10, 100);
  EXPECT_EQ(row(1), std::string(46, '0') + "1");
}

}  // namespace
