// choose_video_mode from the loader's number to the restored screen: the prompt and its clock,
// the menu round trips, failures, and the screen copy.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "setup16/setup_heap.h"
#include "setup16/video_choice.h"
#include "tests/setup_video/video_machine.h"

using video_fake::vbe_graphics;
using video_fake::vbe_text;
using video_fake::video_machine;

namespace {

const char prompt[] =
    "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(read_key_timed, counts_30_changes_of_the_seconds_byte) {
  struct row {
    std::vector<u8> seconds;
    size_t reads;  // clock reads until the timeout
  } rows[] = {
      // One read for the start, then one per poll; 30 changes need 30 more reads.
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14,
        0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29,
        0x30},
       31},
      // Repeated values are not changes; a jump of many seconds is one change.
      {{0x00, 0x00, 0x00, 0x59, 0x59, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
        0x26, 0x27, 0x28, 0x29, 0x30},
       34},
  };
  for (const row& r : rows) {
    video_machine vm;
    vm.seconds = r.seconds;
    EXPECT_EQ(read_key_timed(), 0);
    EXPECT_EQ(vm.seconds_read, r.reads);
    EXPECT_EQ(vm.key_polls, static_cast<int>(r.reads) - 1);
  }
}

TEST(read_key_timed, returns_the_first_key) {
  video_machine vm;
  vm.seconds = {0x10};  // a stopped clock: only a key ends the wait
  vm.keys = {'x'};
  EXPECT_EQ(read_key_timed(), 'x');
  vm.typeahead = {'a', 'b'};
  discard_keys();
  EXPECT_TRUE(vm.typeahead.empty());
}

struct choice : ::testing::Test {
  video_machine vm;
  void SetUp() override {
    setup_heap_limit = 0xF000;
    vm.vbe_list = {0x101, 0x108};
    vm.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
    vm.vbe_modes[0x108] = vbe_text(80, 60);
    vm.bios_modes[0x20] = {132, 25, 16};
    vm.fill_text(80, 25, "ab");
    vm.cursor = 0x0A05;  // row 10, column 5
  }
  void request(u16 mode) { setup_boot_params.boot_header.requested_screen_mode = mode; }
  u16 requested() const { return setup_boot_params.boot_header.requested_screen_mode; }
  void keys(const std::string& k) {
    for (char c : k) vm.keys.push_back(static_cast<u8>(c));
  }
  std::string& teletype() { return setup_fake::bios().teletype; }
};

TEST_F(choice, ask_without_a_key_keeps_the_current_mode) {
  request(mode_ask);
  for (u8 s = 0; s <= 30; s++) vm.seconds.push_back(s);
  choose_video_mode();
  EXPECT_EQ(requested(), mode_keep_current);
  EXPECT_TRUE(vm.set_modes.empty());
  EXPECT_EQ(teletype(), prompt);
  EXPECT_EQ(vm.text_row(0, 80).substr(0, 3), "ab0");  // no restore was needed or made
  EXPECT_EQ(vm.display().text_rows, 25);
  EXPECT_EQ(vm.display().text_columns, 80);
}

TEST_F(choice, prompt_keys) {
  struct row {
    std::string typeahead;  // waiting before the prompt: discarded
    std::string keys;
    u16 requested;
    int bells;
  } rows[] = {
      {"", " ", mode_keep_current, 0},
      {"", std::string(1, '\0'), mode_keep_current, 0},  // a function key counts like <SPACE>
      {"", "xy ", mode_keep_current, 2},
      {"", "\r\r", mode_keep_current, 0},  // menu, then an empty entry
      {"", "\r1\r", 1, 0},                 // a position stays a position
      {"\r3\r", " ", mode_keep_current, 0},
  };
  for (const row& r : rows) {
    video_machine m;
    setup_heap_limit = 0xF000;
    setup_boot_params.boot_header.requested_screen_mode = mode_ask;
    m.seconds = {0};
    for (char c : r.typeahead) m.typeahead.push_back(static_cast<u8>(c));
    for (char c : r.keys) m.keys.push_back(static_cast<u8>(c));
    choose_video_mode();
    EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, r.requested) << r.keys;
    EXPECT_EQ(count_of(setup_fake::bios().teletype, "\a"), r.bells) << r.keys;
    EXPECT_EQ(count_of(setup_fake::bios().teletype, "Press <ENTER>"), 1) << r.keys;
  }
}

TEST_F(choice, loader_numbers_reach_the_kernel_as_requested) {
  struct row {
    u16 mode;
    u8 rows;
  } rows[] = {{mode_normal_vga, 25}, {mode_extended_vga, 50}, {0x0F00, 25}, {0x3250, 50}};
  for (const row& r : rows) {
    video_machine m;
    setup_boot_params.boot_header.requested_screen_mode = r.mode;
    choose_video_mode();
    EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, r.mode);
    EXPECT_EQ(m.display().text_rows, r.rows);
    EXPECT_EQ(m.display().text_columns, 80);
    EXPECT_EQ(setup_fake::bios().teletype, "");
  }
}

TEST_F(choice, undefined_number_returns_to_the_prompt) {
  request(0x0F08);
  vm.seconds = {0};
  keys("\r0abc\r ");  // menu, an undefined number, then <SPACE> at the second prompt
  choose_video_mode();
  std::string& t = teletype();
  EXPECT_EQ(t.find("Undefined video mode number: f08\r\n"), 0u);
  EXPECT_NE(t.find("Undefined video mode number: abc\r\n"), std::string::npos);
  EXPECT_EQ(count_of(t, "Press <ENTER>"), 2);
  EXPECT_EQ(requested(), mode_keep_current);
}

TEST_F(choice, vesa_graphics_mode_leaves_the_text_fields_of_the_first_record) {
  request(0x0301);
  choose_video_mode();
  EXPECT_EQ(requested(), 0x0301);
  const display_info& d = vm.display();
  EXPECT_EQ(d.display_type, display_vesa_frame);
  EXPECT_EQ(d.x_resolution, 640);
  EXPECT_EQ(d.text_rows, 25);
  EXPECT_EQ(d.cursor_col, 5);
  EXPECT_EQ(d.cursor_row, 10);
  EXPECT_EQ(vm.cursor, 0x0A05);  // no restore into a graphics screen
}

TEST_F(choice, scan_adds_bios_modes_and_the_screen_comes_back) {
  request(mode_ask);
  vm.seconds = {0};
  keys("\rscan\rscan\r\r");  // two scans probe once; then an empty entry
  choose_video_mode();
  std::string& t = teletype();
  EXPECT_EQ(count_of(t, "Mode: Resolution:  Type: "), 3);
  EXPECT_NE(t.find("9 120  132x25      BIOS  "), std::string::npos);
  EXPECT_EQ(count_of(t, "BIOS  "), 2);
  EXPECT_EQ(video_drivers[bios_driver_row].mode_count, 1);
  // The probe cleared the screen; 0x0F04 programs nothing but the copy goes back.
  EXPECT_EQ(requested(), mode_keep_current);
  EXPECT_EQ(vm.text_row(0, 80).substr(0, 3), "ab0");
  EXPECT_EQ(vm.text_row(24, 80).substr(0, 3), "ab4");
  EXPECT_EQ(vm.cursor, 0x0A05);
}

TEST_F(choice, restore_into_a_larger_screen_fills_the_rest) {
  request(0x0120);  // 132 x 25 through the BIOS range
  vm.cursor = 0x1804;
  choose_video_mode();
  EXPECT_EQ(vm.display().text_columns, 132);
  std::string row0 = vm.text_row(0, 132);
  EXPECT_EQ(row0.substr(0, 3), "ab0");
  EXPECT_EQ(row0.substr(80), std::string(52, ' '));
  EXPECT_EQ(vm.text_cell(0xB8000, 131), 0x0720);
  EXPECT_EQ(vm.text_row(24, 132).substr(0, 3), "ab4");
  EXPECT_EQ(vm.cursor, 0x1804);
}

TEST_F(choice, restore_into_a_smaller_screen_cuts_and_clamps_the_cursor) {
  vm.fill_text(80, 25, "ab");
  vm.bios_modes[0x20] = {40, 12, 16};
  vm.cursor = 0x1845;  // row 24, column 69
  request(0x0120);
  choose_video_mode();
  EXPECT_EQ(vm.display().text_columns, 40);
  EXPECT_EQ(vm.display().text_rows, 12);
  // Row 1 of the new screen is row 1 of the old one, cut to 40 cells.
  std::string row1 = vm.text_row(1, 40);
  EXPECT_EQ(row1.substr(0, 3), "ab1");
  EXPECT_EQ(row1[39], 'A' + (1 + 39) % 26);
  EXPECT_EQ(vm.text_row(11, 40).substr(0, 3), "ab1");  // saved row 11
  EXPECT_EQ(vm.cursor, 0x0B27);  // row 11, column 39
  EXPECT_EQ(vm.display().cursor_row, 11);
  EXPECT_EQ(vm.display().cursor_col, 39);
}

TEST_F(choice, taller_screen_at_entry_comes_back_with_25_rows) {
  vm.set_bda(80, 50, 8);  // the loader left 80 x 50; the first record still counts 25
  vm.fill_text(80, 50, "ab");
  request(mode_extended_vga);
  choose_video_mode();
  EXPECT_EQ(vm.display().text_rows, 50);
  EXPECT_EQ(vm.text_row(24, 80).substr(0, 3), "ab4");
  EXPECT_EQ(vm.text_row(25, 80), std::string(80, ' '));
}

TEST_F(choice, restore_never_writes_past_the_text_window) {
  // A BIOS data area claiming 200 x 100 cells (40,000 bytes) is more than the 32 KiB window.
  vm.bios_modes[0x20] = {200, 100, 8};
  u16 marker = 0xBEEF;
  std::memcpy(setup_fake::memory().linear(0xB8000 + 0x8000), &marker, 2);
  request(0x0120);
  choose_video_mode();
  EXPECT_EQ(vm.display().text_columns, 200);
  EXPECT_EQ(vm.text_cell(0xB8000, 0x4000), 0xBEEF);
  EXPECT_EQ(vm.text_row(0, 80), std::string(80, ' '));  // nothing put back
}

TEST_F(choice, no_heap_means_no_copy_and_no_lists) {
  setup_heap_limit = setup_heap_start;
  request(0x0120);
  choose_video_mode();
  EXPECT_EQ(screen_backup.saved_cells, nullptr);
  EXPECT_EQ(vm.text_row(0, 132), std::string(132, ' '));
  EXPECT_EQ(video_drivers[vesa_driver_row].mode_count, 0);
}

TEST_F(choice, copy_needs_room_for_512_bytes_beyond_it) {
  // 80 x 25 cells: 4,000 bytes of copy plus 512 bytes of room.
  record_text_mode();
  setup_heap_limit = setup_heap_start + 4000 + 511;
  snapshot_text_screen();
  EXPECT_EQ(screen_backup.saved_cells, nullptr);
  setup_heap_limit = setup_heap_start + 4000 + 512;
  snapshot_text_screen();
  ASSERT_NE(screen_backup.saved_cells, nullptr);
  EXPECT_EQ(setup_heap_cursor, setup_heap_start + 4000);
}

TEST(record_cursor, hidden_cursor_sets_bit_0_and_keeps_it) {
  struct row {
    u16 shape;
    u8 state;
  } rows[] = {{0x0607, 0}, {0x2607, 1}, {0x0706, 1}, {0x0E0F, 0}, {0x1F1E, 1}};
  for (const row& r : rows) {
    video_machine vm;
    vm.cursor_shape = r.shape;
    record_cursor();
    EXPECT_EQ(vm.display().cursor_state, r.state) << std::hex << r.shape;
    vm.cursor_shape = 0x0607;
    record_cursor();
    EXPECT_EQ(vm.display().cursor_state, r.state) << "never cleared";
  }
}

TEST(record_text_mode, reads_the_bios_and_its_data_area) {
  video_machine vm;
  vm.mode = 7;
  vm.page = 2;
  vm.reported_mode_high_bit = 0x80;
  vm.set_bda(90, 43, 14);
  record_text_mode();
  const display_info& d = vm.display();
  EXPECT_EQ(d.current_bios_mode, 7);
  EXPECT_EQ(d.display_page, 2);
  EXPECT_EQ(text_segment, 0xB000);
  EXPECT_EQ(d.font_height, 14);
  EXPECT_EQ(d.text_columns, 90);
  EXPECT_EQ(d.text_rows, 25);  // class 0 counts 25
  video_hw_class = adapter_ega;
  record_text_mode();
  EXPECT_EQ(d.text_rows, 43);
  forced_rows = 60;
  forced_columns = 0x150;  // only the low byte is kept
  record_text_mode();
  EXPECT_EQ(d.text_rows, 60);
  EXPECT_EQ(d.text_columns, 0x50);
}

}  // namespace
