// The BIOS mode driver: checked switches and the "scan" probe.
#include <gtest/gtest.h>

#include <vector>

#include "setup16/setup_heap.h"
#include "setup16/video_bios.h"
#include "tests/setup_video/video_machine.h"

using video_fake::video_machine;

namespace {

// Default state for each test: room on the heap, a VGA adapter and BIOS mode 3 recorded as
// current. Tests that need a full heap or another adapter override these before calling the
// driver.
struct bios_driver : ::testing::Test {
  video_machine vm;
  void SetUp() override {
    setup_heap_limit = 0xF000;
    video_hw_class = adapter_vga;
    setup_boot_params.display_info.current_bios_mode = 3;
  }
};

TEST_F(bios_driver, switch_checks_the_mode_and_undoes_a_failure) {
  vm.bios_modes[0x20] = {132, 25, 16};
  EXPECT_EQ(bios_switch_mode(0x20), 0);
  EXPECT_EQ(vm.mode, 0x20);
  EXPECT_EQ(screen_cleared, 1);

  // The BIOS stays in 0x20 for an unknown mode: back to the recorded mode 3.
  vm.set_modes.clear();
  // The earlier successful switch did not change the recorded mode, so the way back leads to 3 and
  // not to 0x20.
  EXPECT_EQ(bios_switch_mode(0x21), -1);
  EXPECT_EQ(vm.set_modes, (std::vector<u8>{0x21, 3}));
  EXPECT_EQ(vm.mode, 3);

  // Left in the recorded mode already: no second switch.
  vm.set_modes.clear();
  EXPECT_EQ(bios_switch_mode(0x21), -1);
  EXPECT_EQ(vm.set_modes, (std::vector<u8>{0x21}));
}

TEST_F(bios_driver, scan_keeps_text_modes_that_come_up_cleanly) {
  vm.bios_modes[0x10] = {80, 25, 14};          // below 0x14: never probed
  vm.bios_modes[0x20] = {132, 25, 16};
  vm.bios_modes[0x21] = {132, 43, 8};
  vm.bios_modes[0x22] = {100, 37, 16, true};   // a graphics mode the BIOS sets correctly
  vm.bios_modes[0x7F] = {90, 60, 8};
  // Of the five modes, 0x10 is below the probe's start and 0x22 is graphics, which leaves three. A
  // listed mode_id is the BIOS number plus 0x100, so 0x7F becomes 0x017F.
  EXPECT_EQ(bios_list_modes(), 3);
  const video_mode_entry* e = video_drivers[bios_driver_row].mode_list;
  EXPECT_EQ(e[0].mode_id, 0x0120);
  EXPECT_EQ(e[0].columns, 132);
  EXPECT_EQ(e[0].rows, 25);
  EXPECT_EQ(e[1].mode_id, 0x0121);
  EXPECT_EQ(e[1].rows, 43);
  EXPECT_EQ(e[2].mode_id, 0x017F);
  EXPECT_EQ(e[2].depth, 0);
  EXPECT_EQ(vm.set_modes.front(), 0x14);
  EXPECT_EQ(vm.mode, 3);  // back where it started
  EXPECT_EQ(vm.set_modes.back(), 3);
}

TEST_F(bios_driver, scan_skips_a_mode_whose_cursor_register_is_set) {
  vm.bios_modes[0x20] = {132, 25, 16};
  vm.bios_modes[0x21] = {132, 43, 8};
  // The adapter leaves the cursor-location register set after mode 0x20.
  setup_fake::bios().on_ah(0x10, 0x00, [&](bios_call_frame& r) {
    vm.set_modes.push_back(r.al);
    if (vm.bios_modes.count(r.al)) vm.mode = r.al;
    vm.crt[0x0F] = r.al == 0x20 ? 0x50 : 0;
  });
  EXPECT_EQ(bios_list_modes(), 1);
  EXPECT_EQ(video_drivers[bios_driver_row].mode_list[0].mode_id, 0x0121);
}

TEST_F(bios_driver, scan_on_cga_touches_nothing) {
  video_hw_class = adapter_cga;
  vm.bios_modes[0x20] = {132, 25, 16};
  u32 cursor = setup_heap_cursor;
  EXPECT_EQ(bios_list_modes(), 0);
  EXPECT_TRUE(vm.set_modes.empty());
  // An unmoved cursor shows that the scan took no heap space before it gave up.
  EXPECT_EQ(setup_heap_cursor, cursor);
  EXPECT_EQ(video_drivers[bios_driver_row].mode_list, nullptr);
}

TEST_F(bios_driver, scan_without_heap_only_switches_back) {
  // A limit equal to the heap start leaves no room for even one entry, so no mode is probed; the
  // single mode set is the return to mode 3.
  setup_heap_limit = setup_heap_start;
  vm.bios_modes[0x20] = {132, 25, 16};
  EXPECT_EQ(bios_list_modes(), 0);
  EXPECT_EQ(vm.set_modes, (std::vector<u8>{3}));
  EXPECT_EQ(screen_cleared, 1);
}

TEST_F(bios_driver, heap_running_out_still_ends_in_the_start_mode) {
  vm.bios_modes[0x20] = {132, 25, 16};
  vm.bios_modes[0x21] = {132, 43, 8};
  // These 15 bytes hold one list entry but not a second: mode 0x20 is kept, 0x21 is not, and the
  // start mode must still be restored.
  setup_heap_limit = setup_heap_cursor + 8 + 7;
  EXPECT_EQ(bios_list_modes(), 1);
  EXPECT_EQ(vm.mode, 3);
  EXPECT_EQ(vm.set_modes.back(), 3);
}

TEST_F(bios_driver, modes_below_the_probe_are_reached_through_the_range) {
  vm.bios_modes[0x01] = {40, 25, 8};
  probe_video_drivers(0);
  // Mode 1 lies below the scan's first mode, 0x14, so it is reached by its number, 0x100 + 1. The
  // BIOS here does not know mode 2, so 0x0102 fails.
  EXPECT_EQ(program_video_mode(0x0101), 0);
  EXPECT_EQ(vm.mode, 1);
  EXPECT_EQ(program_video_mode(0x0102), -1);
}

}  // namespace
