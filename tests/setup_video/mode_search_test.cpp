// The mode number space: special values, positions across drivers, sizes, mode ids, the two
// driver ranges and the display-end fix of bit 15.
#include <gtest/gtest.h>

#include "setup16/setup_heap.h"
#include "setup16/video_modes.h"
#include "tests/setup_video/video_machine.h"

using video_fake::vbe_graphics;
using video_fake::vbe_text;
using video_fake::video_machine;

namespace {

constexpr u16 untouched = 0xABCD;

struct mode_search : ::testing::Test {
  video_machine vm;
  void SetUp() override {
    setup_heap_limit = 0xF000;
    vm.bios_modes[0x13] = {40, 25, 8, true};
    vm.bios_modes[0x01] = {40, 25, 8};
    vm.vbe_list = {0x101, 0x111, 0x108, 0x105, 0x115};
    vm.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
    vm.vbe_modes[0x111] = vbe_graphics(640, 480, 16, vbe_memory_direct_colour);
    vm.vbe_modes[0x108] = vbe_text(80, 60);
    vm.vbe_modes[0x105] = vbe_graphics(1024, 768, 8, vbe_memory_packed_pixel, 4);  // not listed
    vm.vbe_modes[0x115] = vbe_graphics(800, 600, 32, vbe_memory_direct_colour);
    probe_video_drivers(0);
    setup_boot_params.boot_header.requested_screen_mode = untouched;
  }
};

TEST_F(mode_search, drivers_are_probed_once_per_kind) {
  ASSERT_EQ(video_drivers[vga_driver_row].mode_count, 7);
  ASSERT_EQ(video_drivers[vesa_driver_row].mode_count, 4);
  EXPECT_EQ(video_drivers[bios_driver_row].mode_count, 0);  // only after "scan"
  probe_video_drivers(0);
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F00), 1);
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x1200), 1);
}

TEST_F(mode_search, numbers_select_entries) {
  struct row {
    u16 mode;
    int result;
    u16 stored;  // requested_screen_mode afterwards
  } rows[] = {
      {0x0F04, 0, untouched},   // keep current: nothing programmed or written
      {0x8F04, -1, untouched},  // bit 15 off leaves 0x0F04, which no list or range has
      {0xFFFD, -1, untouched},  // "ask" is an ordinary number here
      {0xFFFF, 0, 0x0F00},
      {0xFFFE, 0, 0x0F01},
      {0, 0, 0x0F00},  // positions run over the VGA list ...
      {1, 0, 0x0F01},
      {4, 0, 0x0F05},
      {6, 0, 0x0F07},
      {7, 0, 0x0301},  // ... and on into the VESA list
      {10, 0, 0x0315},
      {11, -1, untouched},
      {0x3250, 0, 0x0F01},  // 80 x 50 by size
      {0x3C50, 0, 0x0F07},  // 80 x 60: the VGA entry comes before the VESA text mode
      {0x0308, 0, 0x0308},  // by mode id
      {0x0F06, 0, 0x0F06},
      {0x0F08, -1, untouched},
      {0x0305, 0, 0x0305},  // filtered out of the list, reached through the VESA range
      {0x0306, -1, untouched},  // range, but the BIOS has no such mode: the driver's failure
      {0x0400, -1, untouched},
      {0x0113, 0, 0x0113},  // BIOS range before any scan
      {0x0101, 0, 0x0101},
      {0x0180, -1, untouched},
      {0x5B20, -1, untouched},  // 800 x 600 clipped to 16 bits must not match the graphics entry
      {0x8F01, 0, 0x0F01},
  };
  for (const row& r : rows) {
    setup_boot_params.boot_header.requested_screen_mode = untouched;
    EXPECT_EQ(program_video_mode(r.mode), r.result) << std::hex << r.mode;
    EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, r.stored) << std::hex << r.mode;
  }
}

TEST_F(mode_search, keep_current_programs_nothing) {
  size_t calls = setup_fake::bios().calls.size();
  EXPECT_EQ(program_video_mode(mode_keep_current), 0);
  EXPECT_EQ(setup_fake::bios().calls.size(), calls);
}

TEST(mode_search_ega, list_holds_80x43_as_0F01) {
  video_machine ega;
  ega.adapter = adapter_ega;
  probe_video_drivers(0);
  ASSERT_EQ(video_drivers[vga_driver_row].mode_count, 2);
  EXPECT_EQ(program_video_mode(0x0F01), 0);
  EXPECT_EQ(forced_columns, 80);
  EXPECT_EQ(forced_rows, 43);
  EXPECT_EQ(program_video_mode(0x0F02), -1);
}

TEST(mode_search_hidden, entry_takes_a_position) {
  video_machine m;
  setup_heap_limit = 0xF000;
  m.vbe_list = {0x10A, 0x101};
  m.vbe_modes[0x10A] = vbe_text(132, 0);  // counted (columns nonzero), not shown
  m.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
  probe_video_drivers(0);
  ASSERT_EQ(video_drivers[vesa_driver_row].mode_count, 2);
  // The menu labels 0x301 with '7', but position 7 is the hidden text mode.
  EXPECT_EQ(program_video_mode(7), 0);
  EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, 0x030A);
  EXPECT_EQ(program_video_mode(8), 0);
  EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, 0x0301);
}

TEST_F(mode_search, bit_15_recomputes_the_display_end) {
  vm.crt[0x11] = 0x8E;  // write protection on
  vm.crt[0x07] = 0x5F;  // bits 1 and 6 stale
  ASSERT_EQ(program_video_mode(0x8F00), 0);
  // 25 rows of the 16-line font: last line 399 = 0x18F.
  EXPECT_EQ(vm.crt[0x11], 0x0E);
  EXPECT_EQ(vm.crt[0x12], 0x8F);
  EXPECT_EQ(vm.crt[0x07], 0x1F | 0x02);
  EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, 0x0F00);
}

TEST_F(mode_search, bit_15_sets_display_end_bit_9) {
  // 60 rows of a 16-line font: last line 959 = 0x3BF sets both overflow bits.
  vm.vbe_modes[0x108].YResolution = 60;
  vm.set_bda(80, 60, 16);
  forced_rows = 0;
  ASSERT_EQ(program_video_mode(0x8308), 0);
  EXPECT_EQ(vm.crt[0x12], 0xBF);
  EXPECT_EQ(vm.crt[0x07] & 0x42, 0x42);
}

TEST_F(mode_search, failing_driver_ends_the_search) {
  vm.vbe_set_fails = true;
  EXPECT_EQ(program_video_mode(0x0301), -1);
  EXPECT_EQ(setup_boot_params.boot_header.requested_screen_mode, untouched);
  EXPECT_EQ(vm.vbe_sets.size(), 1u);
}

TEST(mode_id_listed, looks_through_every_probed_list) {
  video_machine vm;
  setup_heap_limit = 0xF000;
  vm.vbe_list = {0x101};
  vm.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
  probe_video_drivers(0);
  EXPECT_EQ(mode_id_listed(0x0F07), 1);
  EXPECT_EQ(mode_id_listed(0x0301), 1);
  EXPECT_EQ(mode_id_listed(0x0F04), 0);
  EXPECT_EQ(mode_id_listed(0x0114), 0);
}

TEST(indexed_registers, go_through_the_port_table) {
  video_machine vm;
  vm.crt[0x0E] = 0x5A;
  EXPECT_EQ(crt_controller_port(), 0x3D4);
  EXPECT_EQ(read_indexed_reg(0x3D4, 0x0E), 0x5A);
  write_indexed_reg(0x12, 0x3D4, 0x34);
  EXPECT_EQ(setup_fake::ports().last_written[0x3D4], 0x1234u);
  vm.misc_output = 0x66;
  EXPECT_EQ(crt_controller_port(), 0x3B4);
}

}  // namespace
