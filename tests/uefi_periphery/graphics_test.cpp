/*
 * Host tests for the stub's graphics setup, run against a fake firmware with scripted display
 * adapters. The usual path is to build a graphics_case, give a fake_gop its modes and install it,
 * set the global efifb_request, then call configure_graphics_output and compare the mode left
 * current, the console text and the display_info in the boot block. The request has to be set
 * after the case is built, because the constructor resets it. Further tests call the mask, pixel
 * depth and key wait helpers directly. Tables of rows build a fresh firmware per row, so no row
 * sees another's modes or allocations.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/boot_params.h"
#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/efifb_request.h"
#include "uefi_stub/graphics_modes_list.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

using ::testing::HasSubstr;

namespace {

constexpr u32 rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr u32 bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr u32 bitmask = PixelBitMask;
constexpr u32 blt = PixelBltOnly;
const EFI_PIXEL_BITMASK masks_565{0xF800, 0x07E0, 0x001F, 0};
const EFI_PIXEL_BITMASK masks_888{0xFF0000, 0x00FF00, 0x0000FF, 0};

// The defaults for format and depth place no limit on the match: 800x600 with both left out takes
// an rgb mode, while depth 16 passes over it. For efifb_mode the value is a mode number; for
// efifb_resolution it is the width.
efifb_request_record request(u32 kind, u32 value = 0, u32 height = 0, s32 format = -1, u8 depth = 0) {
  return efifb_request_record{kind, value, height, format, depth};
}

// One firmware, one block; the request starts as none.
struct graphics_case {
  fake_firmware fw;
  alignas(4096) boot_params block{};

  // The stub reads its system table and request from globals, so a case must exist before any stub
  // call. The request outlives the case, which is why both constructor and destructor put it back
  // to none.
  graphics_case() {
    stub_system_table = &fw.system_table;
    stub_log_threshold = 5;
    efifb_request = request(efifb_none);
  }
  ~graphics_case() { efifb_request = request(efifb_none); }
  const display_info& display() const { return block.display_info; }
  // Works because block starts zeroed: a nonzero byte can only come from the code under test.
  bool display_untouched() const {
    const u8* bytes = reinterpret_cast<const u8*>(&block.display_info);
    for (u32 i = 0; i < sizeof(display_info); ++i)
      if (bytes[i]) return false;
    return true;
  }
};

// The modes most tests pick from.
std::vector<fake_mode> standard_modes() {
  // The position in this list is the mode number that requests and expected results use, so
  // reordering it changes many tests. Modes 1 and 5 share a size, as do 2 and 4, which leaves
  // format or depth to decide between them.
  return {
      {1024, 768, bgr},                    // 0
      {800, 600, rgb},                     // 1
      {1920, 1080, bgr},                   // 2
      {640, 480, blt},                     // 3
      {1920, 1080, bitmask, masks_888},    // 4: spans 24 bits
      {800, 600, bitmask, masks_565},      // 5: spans 16 bits
  };
}

TEST(graphics, the_adapter_with_the_console_wins_among_usable_ones) {
  struct adapter {
    u32 format;
    bool console_out;
  };
  struct row {
    std::vector<adapter> adapters;
    int chosen;  // -1: none
  };
  const row rows[] = {
      {{{bgr, false}, {bgr, true}}, 1},
      {{{bgr, false}, {rgb, false}}, 0},
      {{{blt, true}, {bgr, false}}, 1},  // a blt-only adapter is never taken
      {{{blt, true}, {blt, false}}, -1},
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    // Adapters are installed while the vector is still growing; allocating each one separately
    // keeps its address fixed when the vector reallocates.
    std::vector<std::unique_ptr<fake_gop>> adapters;
    for (size_t i = 0; i < r.adapters.size(); ++i) {
      adapters.push_back(std::make_unique<fake_gop>());
      adapters.back()->modes = {{640, 480, r.adapters[i].format}};
      // Each adapter gets its own base, so frame_base tells which one was chosen: index 1 gives
      // 0x81000000.
      adapters.back()->frame_base = 0x80000000 + 0x1000000 * i;
      adapters.back()->install(local, r.adapters[i].console_out);
    }
    EFI_STATUS status = configure_graphics_output(&c.block);
    if (r.chosen < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      EXPECT_TRUE(c.display_untouched());
    } else {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(c.display().frame_base, 0x80000000u + 0x1000000 * r.chosen);
    }
    EXPECT_TRUE(local.live_pool.empty());  // the handle array went back
  }
}

TEST(graphics, no_graphics_output_leaves_display_info_zero) {
  graphics_case c;
  EXPECT_EQ(configure_graphics_output(&c.block), EFI_NOT_FOUND);
  EXPECT_TRUE(c.display_untouched());
}

// A bad mode number is not fatal: the call still returns EFI_SUCCESS, sets nothing and describes
// the mode that is already current.
TEST(graphics, mode_requests_by_number) {
  struct row {
    u32 wanted;
    std::vector<u32> set;
    std::string console;
  };
  const row rows[] = {
      {0, {}, ""},  // the current mode: nothing queried, nothing set
      {6, {}, "EFI stub: ERROR: Requested mode is invalid\r\n"},  // equal to MaxMode
      {7, {}, "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {3, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {2, {2}, ""},
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    fake_gop gop;
    gop.modes = standard_modes();
    gop.install(local, true);
    // The list has six modes, so 7 would normally fail the range check just as 6 does. Raising
    // MaxMode to 8 lets it through that check, and the failure then comes from querying the mode.
    if (r.wanted == 7) {
      gop.mode.MaxMode = 8;  // the firmware counts a mode it then cannot describe
    }
    efifb_request = request(efifb_mode, r.wanted);
    EXPECT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
    EXPECT_EQ(gop.set, r.set) << r.wanted;
    EXPECT_EQ(local.console_text(), r.console) << r.wanted;
    if (r.wanted == 0) {
      EXPECT_TRUE(gop.queried.empty());
    }
    // Mode is read after the call, so this expects 1920 when mode 2 was set and 1024 when mode 0
    // stayed.
    EXPECT_EQ(c.display().x_resolution, gop.modes[gop.mode.Mode].width);
    EXPECT_TRUE(local.live_pool.empty()) << r.wanted;  // mode information freed
  }
}

// Modes are tried in ascending order and the first that meets every given condition wins. For
// 800x600 at depth 16, mode 1 has the right size but is 32 bits deep, so mode 5 is taken.
TEST(graphics, resolution_requests_take_the_lowest_matching_mode) {
  struct row {
    efifb_request_record wanted;
    u32 mode;
    u32 current = 0;
  };
  const row rows[] = {
      {request(efifb_resolution, 800, 600), 1},
      {request(efifb_resolution, 800, 600, 1), 0},         // no 800x600 bgr: stays
      {request(efifb_resolution, 800, 600, 1), 2, 2},      // stays, whatever mode is current
      {request(efifb_resolution, 800, 600, -1, 16), 5},    // depth of the masks' span
      {request(efifb_resolution, 1920, 1080, -1, 24), 4},
      {request(efifb_resolution, 1920, 1080, -1, 32), 2},
      {request(efifb_resolution, 1920, 1080, 0), 0},       // rgb: neither bgr nor bitmask
      {request(efifb_resolution, 640, 480), 0},            // blt-only never matches
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    fake_gop gop;
    gop.modes = standard_modes();
    gop.install(local, true, r.current);
    efifb_request = r.wanted;
    EXPECT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, r.mode) << r.wanted.request_value << "x" << r.wanted.request_height;
    // A resolution without a match is silent, unlike a bad mode number, which logs an error.
    EXPECT_EQ(local.console_text(), "");
  }
}

// The current mode is compared first, using what the firmware already reports for it, so a match
// costs neither a query nor a mode switch that could disturb the screen.
TEST(graphics, a_matching_current_mode_is_kept_without_a_scan) {
  graphics_case c;
  fake_gop gop;
  gop.modes = standard_modes();
  gop.install(c.fw, true);
  efifb_request = request(efifb_resolution, 1024, 768);
  configure_graphics_output(&c.block);
  EXPECT_TRUE(gop.queried.empty());
  EXPECT_TRUE(gop.set.empty());
}

TEST(graphics, auto_takes_the_largest_then_the_deepest_mode) {
  struct row {
    std::vector<fake_mode> modes;
    u32 current;
    u32 chosen;
  };
  // At 4000x4000 this mode would win on size, so picking another shows that modes whose query
  // fails are skipped.
  fake_mode failing{4000, 4000, bgr};
  failing.query_fails = true;
  const row rows[] = {
      {standard_modes(), 0, 2},  // 1920x1080 bgr beats the 24-bit bitmask mode of that size
      {{{1920, 1080, bitmask, masks_888}, {1920, 1080, bgr}}, 0, 1},
      {{{800, 600, rgb}, {800, 600, bgr}, {640, 480, rgb}}, 2, 0},  // a tie keeps the lower
      {{{800, 600, blt}, failing, {4000, 4000, blt}}, 1, 0},          // none qualifies: mode 0
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    fake_gop gop;
    gop.modes = r.modes;
    gop.install(local, true, r.current);
    efifb_request = request(efifb_auto);
    EXPECT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
    EXPECT_EQ(gop.mode.Mode, r.chosen);
    // The mode is set only when the choice differs from the current one. In the last row mode 1 is
    // current and nothing qualifies, so the fallback to mode 0 still makes one call.
    EXPECT_EQ(gop.set.size(), r.chosen == r.current ? 0u : 1u);
  }
}

TEST(graphics, display_info_follows_the_pixel_format) {
  struct expected {
    u16 x, y, bpp, line;
    u32 memory;
    u8 red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
  };
  struct row {
    fake_mode mode;
    expected want;
  };
  // Line length is pixels per line times depth over 8, and memory is that times the height. A
  // 1040-pixel line at 32 bits gives 4160 bytes, and 768 lines give 3194880, so the scan line
  // counts and not the visible width of 1024. For 16384 pixels the 65536 bytes wrap to 0 in 16
  // bits. Three 10-bit fields give 30 bits, hence 640 * 30 / 8 = 2400.
  const row rows[] = {
      {{800, 600, bitmask, masks_565}, {800, 600, 16, 1600, 960000, 5, 11, 6, 5, 5, 0, 0, 0}},
      {{1024, 768, rgb}, {1024, 768, 32, 4096, 3145728, 8, 0, 8, 8, 8, 16, 8, 24}},
      {{1024, 768, bgr, {}, 1040}, {1024, 768, 32, 4160, 3194880, 8, 16, 8, 8, 8, 0, 8, 24}},
      // 16384 pixels per line do not fit bytes_per_line, and the size follows it.
      {{16384, 10, bgr}, {16384, 10, 32, 0, 0, 8, 16, 8, 8, 8, 0, 8, 24}},
      // Gaps between the fields: bits_per_pixel is the sum of the widths.
      {{640, 480, bitmask, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}},
       {640, 480, 30, 2400, 1152000, 10, 20, 10, 10, 10, 0, 0, 0}},
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    fake_gop gop;
    gop.modes = {r.mode};
    gop.install(local, false);
    // A failed call would make every field check below meaningless, so the test stops here.
    ASSERT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
    const display_info& d = c.display();
    const expected& w = r.want;
    EXPECT_EQ(d.display_type, display_uefi_frame);
    EXPECT_EQ(d.x_resolution, w.x);
    EXPECT_EQ(d.y_resolution, w.y);
    EXPECT_EQ(d.bits_per_pixel, w.bpp);
    EXPECT_EQ(d.bytes_per_line, w.line);
    EXPECT_EQ(d.frame_memory_size, w.memory);
    EXPECT_EQ(d.red_bits, w.red_bits);
    EXPECT_EQ(d.red_shift, w.red_shift);
    EXPECT_EQ(d.green_bits, w.green_bits);
    EXPECT_EQ(d.green_shift, w.green_shift);
    EXPECT_EQ(d.blue_bits, w.blue_bits);
    EXPECT_EQ(d.blue_shift, w.blue_shift);
    EXPECT_EQ(d.pad_bits, w.pad_bits);
    EXPECT_EQ(d.pad_shift, w.pad_shift);
    EXPECT_EQ(d.image_page_count, 1);
    EXPECT_EQ(d.frame_base, 0x80000000u);
    EXPECT_EQ(d.frame_flags, 1u);
    EXPECT_EQ(d.text_columns, 0);  // nothing else written
  }
}

// The base is split into 32-bit halves: 0x123456000 becomes low 0x23456000 and high 1. The flags
// are then 3, where a base below 4 GiB gives 1.
TEST(graphics, a_framebuffer_above_4_gib) {
  graphics_case c;
  fake_firmware& fw = c.fw;
  fake_gop gop;
  gop.modes = {{800, 600, bgr}};
  gop.frame_base = 0x123456000ull;
  gop.install(fw, true);
  configure_graphics_output(&c.block);
  EXPECT_EQ(c.display().frame_base, 0x23456000u);
  EXPECT_EQ(c.display().frame_base_high, 1u);
  EXPECT_EQ(c.display().frame_flags, 3u);
}

// When the firmware refuses the switch, display_info must match what is really on screen, so mode
// 0 with its width of 1024 is described and not the requested mode 2.
TEST(graphics, a_mode_that_will_not_set_is_reported_and_the_current_one_described) {
  graphics_case c;
  fake_firmware& fw = c.fw;
  fake_gop gop;
  gop.modes = standard_modes();
  gop.set_mode_answer = EFI_DEVICE_ERROR;
  gop.install(fw, true);
  efifb_request = request(efifb_mode, 2);
  EXPECT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(c.display().x_resolution, 1024);
}

TEST(graphics_fields, masks_and_depths) {
  struct row {
    u32 mask;
    u8 shift, width;
  };
  // Shift is the lowest set bit and width runs from there to the highest set bit, holes included:
  // 0x00000F0F spans bits 0 to 11, so its width is 12 although only 8 bits are set.
  const row rows[] = {{0, 0, 0}, {0x00000F0F, 0, 12}, {0xF800, 11, 5}, {0x80000000, 31, 1},
                      {0xFFFFFFFF, 0, 32}};
  for (const row& r : rows) {
    // The nonzero start values show that both outputs are written even for an empty mask.
    u8 shift = 0xEE, width = 0xEE;
    mask_to_field(r.mask, &shift, &width);
    EXPECT_EQ(shift, r.shift) << std::hex << r.mask;
    EXPECT_EQ(width, r.width) << std::hex << r.mask;
  }
  // The rgb and bgr formats are 32 bits whatever masks are passed. For a bitmask format the depth
  // is the span over all four masks, so a reserved mask of 0xFF000000 beside 0xFF gives 32.
  EXPECT_EQ(pixel_depth_bits(rgb, {}), 32);
  EXPECT_EQ(pixel_depth_bits(bgr, masks_565), 32);
  EXPECT_EQ(pixel_depth_bits(bitmask, {}), 0);
  EXPECT_EQ(pixel_depth_bits(bitmask, masks_565), 16);
  EXPECT_EQ(pixel_depth_bits(bitmask, {0xFF, 0, 0, 0xFF000000}), 32);
}

// ---- The listing and its wait. ----
class listing_test : public ::testing::Test {
 protected:
  graphics_case c;
  fake_firmware& fw = c.fw;
  fake_gop gop;
  void SetUp() override {
    fake_mode failing{1, 1, bgr};
    failing.query_fails = true;
    // One mode for each way a line can print. Mode 2 cannot be queried and gets no line, yet still
    // counts in the range 0-6. Mode 5 has empty masks, so no depth follows its dash, and the
    // unknown format 7 of mode 6 prints as xxx and unusable.
    gop.modes = {{1024, 768, bgr},          {800, 600, rgb},   failing,
                 {800, 600, bitmask, masks_565}, {640, 480, blt}, {320, 200, bitmask},
                 {320, 240, 7}};
    gop.install(fw, true);
    efifb_request = request(efifb_list);
  }
};

const char* const listing =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0 * : Resolution 1024x768-bgr\r\n"
    "Mode   1   : Resolution 800x600-rgb\r\n"
    "Mode   3   : Resolution 800x600-16\r\n"
    "Mode   4  -: Resolution 640x480-blt\r\n"
    "Mode   5   : Resolution 320x200-\r\n"
    "Mode   6  -: Resolution 320x240-xxx\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

TEST_F(listing_test, lists_every_mode_then_waits_ten_seconds) {
  stub_log_threshold = 4;  // quiet does not hide it
  EXPECT_EQ(configure_graphics_output(&c.block), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), listing);
  // Ten seconds in units of 100 ns.
  EXPECT_EQ(fw.elapsed_100ns, 100000000u);
  EXPECT_TRUE(gop.set.empty());
  // The timer made for the wait must be closed on the timeout path too.
  for (auto& event : fw.events)
    if (event.second.type & EVT_TIMER) {
      EXPECT_TRUE(event.second.closed);
    }
}

// The key is queued before the call, so the wait ends at once: no time passes, and the stall used
// when input fails is not reached.
TEST_F(listing_test, a_key_ends_the_wait_and_is_used_up) {
  fw.keys.push_back({0, u'x'});
  configure_graphics_output(&c.block);
  EXPECT_EQ(fw.elapsed_100ns, 0u);
  EXPECT_TRUE(fw.keys.empty());
  EXPECT_EQ(fw.stalled_us, 0u);
}

TEST(listing, a_key_that_cannot_be_read_becomes_a_stall) {
  struct row {
    const char* name;
    std::function<void(fake_firmware&)> break_it;
  };
  const row rows[] = {
      {"no console input", [](fake_firmware& f) { f.system_table.ConIn = nullptr; }},
      {"no timer", [](fake_firmware& f) { f.create_event_failure = EFI_OUT_OF_RESOURCES; }},
      {"read fails", [](fake_firmware& f) {
         // With a key queued, input is ready, and it is the read itself that fails.
         f.keys.push_back({0, u'x'});
         f.read_key_failure = EFI_DEVICE_ERROR;
       }},
  };
  for (const row& r : rows) {
    graphics_case c;
    fake_firmware& local = c.fw;
    fake_gop one;
    one.modes = {{800, 600, bgr}};
    one.install(local, true);
    efifb_request = request(efifb_list);
    r.break_it(local);
    configure_graphics_output(&c.block);
    EXPECT_THAT(local.console_text(),
                HasSubstr("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"))
        << r.name;
    // The fallback keeps the same ten seconds, here counted in microseconds by the stall and not
    // by the timer.
    EXPECT_EQ(local.stalled_us, 10000000u) << r.name;
  }
}

TEST(wait_key, results) {
  fake_firmware fw;
  stub_system_table = &fw.system_table;
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.elapsed_100ns, 50u);  // microseconds in 100 ns units
  fw.keys.push_back({0, u'k'});
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'k');
  // Comes last because it takes console input away from the rest of the test.
  fw.system_table.ConIn = nullptr;
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_UNSUPPORTED);
}

}  // namespace
