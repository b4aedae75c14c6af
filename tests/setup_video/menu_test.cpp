// The mode menu's text and the folding of the user's entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup16/video_choice.h"
#include "setup16/video_vga.h"
#include "tests/setup_video/video_machine.h"

using video_fake::video_machine;

namespace {

// A driver set the test controls: the VGA row's fixed list plus a hand-made VESA list.
struct menu : ::testing::Test {
  video_machine vm;
  std::vector<video_mode_entry> vesa;
  void use_lists(int vga_count) {
    video_drivers[vga_driver_row].mode_list = vga_mode_lists.vga_text_modes;
    video_drivers[vga_driver_row].mode_count = vga_count;
    video_drivers[vesa_driver_row].mode_list = vesa.data();
    video_drivers[vesa_driver_row].mode_count = static_cast<s32>(vesa.size());
  }
  std::string run_menu(const std::string& keys) {
    for (char k : keys) vm.keys.push_back(static_cast<u8>(k));
    choice = interactive_mode_choice();
    return setup_fake::bios().teletype;
  }
  s32 choice = 0;
};

TEST_F(menu, one_item_per_line_up_to_19_entries) {
  vesa = {{0x0301, 640, 480, 8}, {0x0308, 80, 60, 0}, {0x0000, 132, 43, 0}, {0x0312, 0, 0, 0}};
  use_lists(7);
  std::string text = run_menu("\r");
  EXPECT_EQ(text,
            "Mode: Resolution:  Type: \r\n"
            "0 F00   80x25      VGA   \r\n"
            "1 F01   80x50      VGA   \r\n"
            "2 F02   80x43      VGA   \r\n"
            "3 F03   80x28      VGA   \r\n"
            "4 F05   80x30      VGA   \r\n"
            "5 F06   80x34      VGA   \r\n"
            "6 F07   80x60      VGA   \r\n"
            "7 301  640x480x8   VESA  \r\n"
            "8 308   80x60      VESA  \r\n"
            "9 2B84  132x43      VESA  \r\n"  // no mode id: rows x 256 + columns
            "Enter a video mode or \"scan\" to scan for additional modes: \r\n");
  EXPECT_EQ(choice, mode_keep_current);
}

TEST_F(menu, three_items_per_line_above_19_entries) {
  // 7 + 13 = 20 entries; one is hidden but still counts towards the layout.
  for (u16 i = 0; i < 12; i++) vesa.push_back({static_cast<u16>(0x0320 + i), 800, 600, 32});
  vesa.push_back({0x0340, 1024, 0, 8});
  use_lists(7);
  std::string text = run_menu("\r");
  std::string heading = "Mode: Resolution:  Type: ";
  EXPECT_EQ(text.substr(0, 3 * 25 + 2), heading + heading + heading + "\r\n");
  std::string first_line = text.substr(77, 77);
  EXPECT_EQ(first_line,
            "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   \r\n");
  // 19 shown items: six full lines and one item alone on the last.
  size_t menu_end = text.find("Enter");
  std::string last = text.substr(menu_end - 27, 27);
  EXPECT_EQ(last, "i 32B  800x600x32  VESA  \r\n");
}

TEST_F(menu, labels_run_out_after_z) {
  for (u16 i = 0; i < 33; i++) vesa.push_back({static_cast<u16>(0x0200 + i), 320, 200, 8});
  use_lists(7);
  std::string text = run_menu("\r");
  // Entry 36 (0-based 35) is 'z'; the 37th and later have blank labels.
  EXPECT_NE(text.find("z 21C  320x200x8   VESA  "), std::string::npos);
  EXPECT_NE(text.find("  21D  320x200x8   VESA  "), std::string::npos);
  EXPECT_NE(text.find("  220  320x200x8   VESA  "), std::string::npos);
}

TEST_F(menu, entry_folds_digits_and_letters) {
  use_lists(7);
  struct row {
    const char* keys;
    s32 choice;
    const char* echo;  // what follows the entry prompt
  } rows[] = {
      {"\r", mode_keep_current, "\r\n"},
      {"scan\r", -1, "scan\r\n"},
      {"SCAN\r", -1, "SCAN\r\n"},
      {"Scan\r", -1, "Scan\r\n"},
      {"scb7\r", -1, "scb7\r\n"},  // the same folded value
      {"ffff\r", 0xFFFF, "ffff\r\n"},
      {"8f00\r", 0x8F00, "8f00\r\n"},
      {"3\r", 3, "3\r\n"},
      {"c\r", 12, "c\r\n"},
      {"12345\r", 0x1234, "1234\r\n"},     // a fifth character is ignored without echo
      {"1\b\b2\r", 2, "1\b \b2\r\n"},      // backspace on an empty entry does nothing
      {"1-+ 2\r", 0x12, "12\r\n"},         // other keys are ignored
      {"zzzz\r", (35 * 4096 + 35 * 256 + 35 * 16 + 35) & 0xFFFF, "zzzz\r\n"},
  };
  for (const row& r : rows) {
    setup_fake::bios().teletype.clear();
    std::string text = run_menu(r.keys);
    std::string prompt = "modes: ";
    EXPECT_EQ(text.substr(text.find(prompt) + prompt.size()), r.echo) << r.keys;
    EXPECT_EQ(choice, r.choice) << r.keys;
  }
}

}  // namespace
