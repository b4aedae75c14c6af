// The VESA driver: which modes are listed, in which order, and what a graphics set leaves in
// display_info.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setup16/setup_heap.h"
#include "setup16/video_vesa.h"
#include "tests/setup_video/video_machine.h"

using video_fake::vbe_graphics;
using video_fake::vbe_text;
using video_fake::video_machine;

namespace {

// The loop runs up to the mode_count in the driver row, which list() fills in, so a test has to
// call list() first.
std::vector<u16> listed_ids() {
  std::vector<u16> ids;
  const video_driver& d = video_drivers[vesa_driver_row];
  for (s32 i = 0; i < d.mode_count; i++) ids.push_back(d.mode_list[i].mode_id);
  return ids;
}

// SetUp gives the heap room but probes nothing. A mode missing from the driver row's list can
// still be programmed through the VESA range, where the id is the BIOS mode number plus 0x200.
struct vesa : ::testing::Test {
  video_machine vm;
  void SetUp() override { setup_heap_limit = 0xF000; }
  // Stores the count as well as returning it, because listed_ids and the search by mode id both
  // depend on the driver row.
  int list() { return video_drivers[vesa_driver_row].mode_count = vbe_list_modes(); }
};

TEST_F(vesa, lists_text_and_framebuffer_modes_in_bios_order) {
  vm.vbe_list = {0x101, 0x4112, 0x111, 0x200, 0x102, 0x103, 0x104, 0x106, 0x107, 0x108};
  vm.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
  // The information is registered under 0x112 and describes a listable framebuffer, so a driver
  // that masked 0x4112 down to nine bits would list a fourth mode and fail the count.
  vm.vbe_modes[0x4112 & 0x1FF] = vbe_graphics(640, 480, 24, vbe_memory_direct_colour);
  vm.vbe_modes[0x111] = vbe_graphics(640, 480, 16, vbe_memory_direct_colour);
  vm.vbe_modes[0x102] = vbe_graphics(800, 600, 4, 3);                        // planar
  vm.vbe_modes[0x103] = vbe_graphics(800, 600, 8, vbe_memory_packed_pixel, 4);  // 4 planes
  vm.vbe_modes[0x104] = vbe_graphics(1024, 768, 8);
  vm.vbe_modes[0x104].ModeAttributes &= ~vbe_mode_linear;  // banked only
  vm.vbe_modes[0x106] = vbe_text(132, 25);
  vm.vbe_modes[0x106].ModeAttributes &= ~vbe_mode_supported;
  vm.vbe_modes[0x108] = vbe_text(80, 60);  // 0x107 has no mode information
  // Ten numbers go in and seven drop out: 0x4112 and 0x200 for being above 0x1FF, 0x102, 0x103 and
  // 0x104 for their memory layout, 0x106 for its cleared supported bit, and 0x107 for having no
  // information.
  EXPECT_EQ(list(), 3);
  EXPECT_EQ(listed_ids(), (std::vector<u16>{0x0301, 0x0311, 0x0308}));
  const video_mode_entry* e = video_drivers[vesa_driver_row].mode_list;
  EXPECT_EQ(e[0].columns, 640);
  EXPECT_EQ(e[0].rows, 480);
  EXPECT_EQ(e[0].depth, 8);
  EXPECT_EQ(e[2].columns, 80);
  EXPECT_EQ(e[2].rows, 60);
  EXPECT_EQ(e[2].depth, 0);
  // Above 0x1FF nothing is even asked about.
  for (const auto& c : setup_fake::bios().calls) {
    // AX 4F01h is the VBE mode information call, which takes the mode number in CX.
    if (c.in.ax == 0x4F01) {
      EXPECT_LE(c.in.cx, 0x1FF);
    }
  }
}

TEST_F(vesa, no_usable_bios_gives_an_empty_list) {
  struct row {
    bool present;
    const char* signature;
    u16 version;
  } rows[] = {{false, "VESA", 0x0300}, {true, "VBE2", 0x0300}, {true, "VESA", 0x0101}};
  // Each row spoils one condition: no VBE answer, a wrong signature, or too low a version. Heap
  // room and mode 0x101 are both good, so the empty list can only come from the controller check.
  for (const row& r : rows) {
    video_machine m;
    setup_heap_limit = 0xF000;
    m.vbe_present = r.present;
    std::memcpy(m.vbe_signature, r.signature, 4);
    m.vbe_version = r.version;
    m.vbe_list = {0x101};
    m.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
    EXPECT_EQ(vbe_list_modes(), 0) << r.signature << std::hex << r.version;
    EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F01), 0);
  }
}

TEST_F(vesa, list_stops_when_the_heap_runs_out) {
  vm.vbe_list = {0x101, 0x103, 0x105};
  for (u16 n : {0x101, 0x103, 0x105}) vm.vbe_modes[n] = vbe_graphics(640, 480, 8);
  setup_heap_cursor = 0x4F21;           // odd: the list starts at 0x4F22
  // The limit is 0x4F31. The first entry fills 0x4F22 to 0x4F29 and moves the cursor to 0x4F2A,
  // which leaves 7 bytes where an entry needs 8.
  setup_heap_limit = 0x4F22 + 8 + 7;    // one entry, then 7 bytes: too few for a second
  EXPECT_EQ(list(), 1);
  EXPECT_EQ(segment_offset(video_drivers[vesa_driver_row].mode_list), 0x4F22u);
  EXPECT_EQ(setup_heap_cursor, 0x4F2Au);
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F01), 1);  // the room test comes first
}

TEST_F(vesa, empty_heap_lists_nothing) {
  vm.vbe_list = {0x101};
  vm.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
  // With the limit at the heap's start not even one entry fits, so the BIOS is not asked about any
  // mode.
  setup_heap_limit = setup_heap_start;
  EXPECT_EQ(list(), 0);
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F01), 0);
}

TEST_F(vesa, unterminated_list_ends_at_its_segment) {
  vm.vbe_list = {};
  vm.vbe_list_terminated = false;  // memory after C000:0100 holds zeros (mode 0, no information)
  EXPECT_EQ(list(), 0);
  // The walk starts at offset 0x100 and takes two bytes per number, so it makes 32,640 queries
  // before the segment ends. It must stop there and not wrap round to offset 0.
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F01), (0x10000 - 0x100) / 2);
}

TEST_F(vesa, graphics_set_describes_the_framebuffer) {
  vm.vbe_list = {0x111};
  vm.vbe_modes[0x111] = vbe_graphics(640, 480, 16, vbe_memory_direct_colour);
  vm.vbe_capabilities = 1;  // a DAC switch must not be tried at 16 bpp
  list();
  ASSERT_EQ(program_video_mode(0x0311), 0);
  // 0x0311 less 0x200 is BIOS mode 0x111, and bit 14 (0x4000) asks for the linear framebuffer.
  EXPECT_EQ(vm.vbe_sets, (std::vector<u16>{0x4111}));
  const display_info& d = vm.display();
  EXPECT_EQ(d.display_type, display_vesa_frame);
  EXPECT_EQ(d.x_resolution, 640);
  EXPECT_EQ(d.y_resolution, 480);
  EXPECT_EQ(d.bits_per_pixel, 16);
  EXPECT_EQ(d.bytes_per_line, 1280);
  EXPECT_EQ(d.image_page_count, 3);
  EXPECT_EQ(d.mode_attributes, vm.vbe_modes[0x111].ModeAttributes);
  EXPECT_EQ(d.frame_base, 0xFD000000u);
  EXPECT_EQ(d.frame_memory_size, 256u);  // 16 MiB in 64 KiB units
  // Direct colour takes its fields from the mode information: 5-6-5 bits with blue lowest, so
  // green starts at bit 5 and red at bit 11.
  EXPECT_EQ((std::vector<u8>{d.red_bits, d.red_shift, d.green_bits, d.green_shift, d.blue_bits,
                             d.blue_shift, d.pad_bits, d.pad_shift}),
            (std::vector<u8>{5, 11, 6, 5, 5, 0, 0, 0}));
  EXPECT_EQ(d.pm_table_segment, 0xC000);
  EXPECT_EQ(d.pm_table_offset, 0x1234);
  EXPECT_EQ(graphics_active, 1);
  EXPECT_EQ(setup_fake::bios().count_ax(0x10, 0x4F08), 0);
}

TEST_F(vesa, palette_modes_report_the_dac_width) {
  struct row {
    u8 capabilities;
    bool switch_answers;
    u8 width;
  } rows[] = {{0, true, 6}, {1, true, 8}, {1, false, 6}};
  // The width is 8 only if the capability bit is set and the switch call answers; otherwise the
  // DAC counts as 6 bits wide.
  for (const row& r : rows) {
    video_machine m;
    m.vbe_capabilities = r.capabilities;
    m.dac_switch_answers = r.switch_answers;
    m.vbe_modes[0x101] = vbe_graphics(640, 480, 8);
    // A mask size of 3 at position 5 is planted so that the check below fails if a palette mode
    // copies these fields and does not report the DAC width with zero shifts.
    m.vbe_modes[0x101].RedMaskSize = 3;
    m.vbe_modes[0x101].RedFieldPosition = 5;
    m.pm_interface = false;
    // The controller block is read by the probe; a mode reached through the range still needs it.
    vbe_list_modes();
    setup_boot_params.display_info.pm_table_segment = 0x1111;
    ASSERT_EQ(program_video_mode(0x0301), 0);
    const display_info& d = m.display();
    EXPECT_EQ((std::vector<u8>{d.red_bits, d.red_shift, d.green_bits, d.green_shift, d.blue_bits,
                               d.blue_shift, d.pad_bits, d.pad_shift}),
              (std::vector<u8>{r.width, 0, r.width, 0, r.width, 0, r.width, 0}));
    EXPECT_EQ(d.pm_table_segment, 0x1111);  // no protected-mode interface: left alone
  }
}

TEST_F(vesa, text_set_forces_the_entry_size) {
  vm.vbe_list = {0x10A};
  vm.vbe_modes[0x10A] = vbe_text(132, 43);
  // Preset so the check after the mode set can tell that a text mode leaves display_type alone.
  setup_boot_params.display_info.display_type = display_vga_text;
  list();
  ASSERT_EQ(program_video_mode(0x030A), 0);
  // No bit 14 here, since a text mode has no linear framebuffer to ask for.
  EXPECT_EQ(vm.vbe_sets, (std::vector<u16>{0x010A}));
  EXPECT_EQ(forced_columns, 132);
  EXPECT_EQ(forced_rows, 43);
  EXPECT_EQ(screen_cleared, 1);
  EXPECT_EQ(graphics_active, 0);
  EXPECT_EQ(vm.display().display_type, display_vga_text);
  EXPECT_EQ(vm.display().x_resolution, 0);
  // Through the range the entry has no size: the BIOS data area will tell.
  vm.vbe_modes[0x10B] = vbe_text(132, 60);
  ASSERT_EQ(program_video_mode(0x030B), 0);
  EXPECT_EQ(forced_columns, 0);
  EXPECT_EQ(forced_rows, 0);
}

TEST_F(vesa, refused_or_unusable_modes_fail_with_nothing_written) {
  vm.vbe_modes[0x120] = vbe_graphics(640, 480, 8);
  vm.vbe_modes[0x120].ModeAttributes &= ~vbe_mode_linear;
  vm.vbe_modes[0x121] = vbe_graphics(640, 480, 8);
  vm.vbe_set_fails = true;
  EXPECT_EQ(program_video_mode(0x0320), -1);  // neither text nor framebuffer
  EXPECT_EQ(program_video_mode(0x0321), -1);  // the set is refused
  EXPECT_EQ(program_video_mode(0x0322), -1);  // no mode information
  EXPECT_EQ(vm.display().display_type, 0);
  EXPECT_EQ(graphics_active, 0);
  // Only 0x121 gets as far as the set call, and the fake records it although it fails. The other
  // two are turned down on their mode information alone.
  EXPECT_EQ(vm.vbe_sets, (std::vector<u16>{0x4121}));
}

}  // namespace
