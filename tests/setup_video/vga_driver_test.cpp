// The VGA text-mode driver: adapter classes and the steps that reach each row count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup16/video_vga.h"
#include "tests/setup_video/video_machine.h"

using video_fake::video_machine;

namespace {

// INT 10h calls after the first n as "AX/BX/CX" strings.
std::vector<std::string> video_calls(size_t from = 0) {
  std::vector<std::string> out;
  const auto& calls = setup_fake::bios().calls;
  // from indexes the whole call log, so calls to other vectors count towards it even though they
  // are left out of the result.
  for (size_t i = from; i < calls.size(); i++) {
    if (calls[i].vector != 0x10) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%04X/%04X/%04X", calls[i].in.ax, calls[i].in.bx, calls[i].in.cx);
    out.push_back(text);
  }
  return out;
}

TEST(vga_classify_adapter, tells_the_three_classes_apart) {
  struct row {
    s32 adapter;
    const char* name;
    int count;
    u8 display_type;
  } rows[] = {
      {adapter_cga, "CGA/MDA/HGC", 1, 0},
      {adapter_ega, "EGA", 2, 0},
      {adapter_vga, "VGA", 7, display_vga_text},
  };
  // An adapter below VGA leaves display_type at 0. Entry 0 is 0x0F00 in all three classes, but
  // 0x0F01 means 43 rows on an EGA and 50 on a VGA.
  for (const row& r : rows) {
    video_machine vm;
    vm.adapter = r.adapter;
    vm.ega_info_bx = 0x0103;
    EXPECT_EQ(vga_classify_adapter(), r.count);
    EXPECT_EQ(video_hw_class, r.adapter);
    EXPECT_STREQ(video_drivers[vga_driver_row].driver_name, r.name);
    EXPECT_EQ(vm.display().display_type, r.display_type);
    // A CGA does not answer the EGA information call, so the BX value passed in, 0x0010, is what
    // gets recorded.
    EXPECT_EQ(vm.display().ega_config_word, r.adapter == adapter_cga ? 0x0010 : 0x0103);
    const video_mode_entry* list = video_drivers[vga_driver_row].mode_list;
    EXPECT_EQ(list[0].mode_id, 0x0F00);
    // Seven entries end at 0x0F07, not 0x0F06, because the list skips 0x0F04, the number for
    // keeping the current mode.
    EXPECT_EQ(list[r.count - 1].mode_id, r.count == 2 ? 0x0F01 : r.count == 7 ? 0x0F07 : 0x0F00);
    if (r.count == 2) {
      EXPECT_EQ(list[1].rows, 43);
    }
    if (r.count == 7) {
      EXPECT_EQ(list[1].rows, 50);
    }
  }
}

TEST(vga_program_mode, carries_out_the_steps_of_each_mode) {
  struct row {
    u16 mode_id;
    // AX 1112h loads the 8-line font and 1111h the 14-line one; 1201h with BL 34h turns cursor
    // scaling off before 0100h sets the shape. 1201h with BL 30h selects 350 lines, which takes
    // effect only at the next mode set, hence the second mode 3 in 0x0F02.
    std::vector<std::string> calls;  // after the AH=0Fh query and the base mode set
  } rows[] = {
      {0x0F00, {}},
      {0x0F01, {"1112/0000/0000", "1200/0020/0000", "1201/0034/0000", "0100/0000/0607"}},
      {0x0F02,
       {"1201/0030/0000", "0003/0000/0000", "1112/0000/0000", "1200/0020/0000", "1201/0034/0000",
        "0100/0000/0607"}},
      {0x0F03, {"1111/0000/0000", "1201/0034/0000", "0100/0000/0B0C"}},
      {0x0F05, {}},
      {0x0F06, {"1111/0000/0000", "1201/0034/0000", "0100/0000/0B0C"}},
      {0x0F07, {"1112/0000/0000", "1200/0020/0000", "1201/0034/0000", "0100/0000/0607"}},
  };
  for (const row& r : rows) {
    video_machine vm;
    // No mode has 99 rows, so finding 99 in forced_rows shows that it comes from the entry and not
    // from the mode's steps.
    video_mode_entry e = {r.mode_id, 80, 99, 0};
    EXPECT_EQ(vga_program_mode(&e), 0);
    auto calls = video_calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "0F00/0000/0000");
    EXPECT_EQ(calls[1], "0003/0000/0000");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 2, calls.end()), r.calls) << std::hex << r.mode_id;
    EXPECT_EQ(forced_columns, 80);
    EXPECT_EQ(forced_rows, 99);
    EXPECT_EQ(screen_cleared, 1);
  }
}

TEST(vga_program_mode, 480_line_modes_program_the_crt_timing) {
  struct row {
    u16 mode_id;
    u8 display_end;  // register 12h after the last visible line
  } rows[] = {{0x0F05, 0xDF}, {0x0F06, 0xDB}, {0x0F07, 0xDF}};
  for (const row& r : rows) {
    video_machine vm;
    vm.misc_output = 0x77;  // colour addressing, clock bits and bit 4 set
    video_mode_entry e = {r.mode_id, 80, 30, 0};
    vga_program_mode(&e);
    std::vector<std::pair<u8, u8>> expected = {
        {0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA}, {0x12, 0xDF},
        {0x15, 0xE7}, {0x16, 0x04}, {0x07, 0x3E}, {0x12, r.display_end}};
    EXPECT_EQ(vm.crt_writes, expected);
    // Keeps the address bit and the clock bits, drops bit 4 and sets the sync bits: 0x77 gives
    // 0x05, then 0xE7.
    EXPECT_EQ(vm.misc_output, (0x77 & 0x0D) | 0xE2);
  }
}

TEST(vga_program_mode, base_mode_follows_the_reported_mode) {
  struct row {
    u8 reported;
    u8 high_bit;
    u16 mode_id;
    std::vector<u8> sets;
  } rows[] = {
      {7, 0, 0x0F00, {7}},
      {7, 0, 0x0F02, {7, 3}},    // 350 lines ends in mode 3 even on a monochrome adapter
      {7, 0x80, 0x0F00, {3}},    // 0x87: all eight bits count
      {0x13, 0, 0x0F00, {3}},
  };
  // Only a reported mode of exactly 7 keeps mode 7 as the base; the other values fall back to
  // colour text mode 3.
  for (const row& r : rows) {
    video_machine vm;
    vm.bios_modes[0x13] = {40, 25, 8, true};
    vm.mode = r.reported;
    vm.reported_mode_high_bit = r.high_bit;
    video_mode_entry e = {r.mode_id, 80, 25, 0};
    vga_program_mode(&e);
    EXPECT_EQ(vm.set_modes, r.sets) << int(r.reported) << " " << std::hex << r.mode_id;
  }
}

}  // namespace
