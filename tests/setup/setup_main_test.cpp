/*
 * Runs setup_main from start to end on the fake machine and checks what it leaves behind. A test
 * edits the header member, the CPU or the memory, then run() copies the header into the setup
 * segment and turns the fake's exceptions into an ending. Afterwards the tests look at the boot
 * parameters, the screen text and the recorded BIOS calls. Edits must come after SetUp, which
 * replaces the machine, and before run().
 */
#include <gtest/gtest.h>

#include <cstring>

#include "setup16/setup_main.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

constexpr u32 segment_base = setup_fake::setup_segment * 16u;
const char* const ancient = "WARNING: Ancient bootloader, some functionality may be limited!\r\n";
const char* const early = "early console in setup code\r\n";

enum class ending { jumped, halted };

class setup_main_test : public setup_machine_test {
 protected:
  // The base SetUp has to come first: it builds a new machine, so a CPU, A20 state or stack
  // pointer set earlier would be lost.
  void SetUp() override {
    setup_machine_test::SetUp();
    fit_cpu();
    setup_fake::memory().a20_open = true;
    // The image's header values that matter here, at their offsets in the setup segment.
    header.requested_screen_mode = 0xFFFF;
    header.boot_signature = 0xAA55;
    header.handoff_flags = 0x01;
    header.legacy_cmdline_limit = 0x8000;
    header.pm_entry_address = 0x100000;
    header.setup_heap_ceiling = 0x5120;
    header.load_alignment = 0x200000;
    setup_fake::cpu().stack_pointer = 0x5300;
  }

  ending run() {
    // Copied only now, so that a test can still change header fields after SetUp.
    std::memcpy(setup_fake::memory().at(setup_fake::setup_segment, 0x1F1), &header, sizeof header);
    try {
      setup_main();
    } catch (setup_fake::jumped& j) {
      jump = j;
      return ending::jumped;
    } catch (setup_fake::halted&) {
      return ending::halted;
    }
    // Both proper endings leave setup_main by an exception, so reaching this line is a failure in
    // itself.
    ADD_FAILURE() << "setup_main returned";
    return ending::halted;
  }

  void legacy_words(u16 magic, u16 offset) {
    std::memcpy(setup_fake::memory().at(setup_fake::setup_segment, 0x20), &magic, 2);
    std::memcpy(setup_fake::memory().at(setup_fake::setup_segment, 0x22), &offset, 2);
  }

  // SetUp rewrites just the fields it lists. Another field changed by one table row, such as
  // command_line_address, keeps its value until the next row sets it.
  boot_header header{};
  setup_fake::jumped jump{};
};

}  // namespace

TEST_F(setup_main_test, copies_the_header_and_hands_the_block_over) {
  header.loader_id = 0xB0;
  header.initrd_address = 0x7F00000;
  header.initrd_length = 0x1234;
  setup_fake::bios().on_ah(0x16, 0x02, [](bios_call_frame& r) { r.al = 0x20; });
  ASSERT_EQ(run(), ending::jumped);
  EXPECT_EQ(std::memcmp(&setup_boot_params.boot_header, &header, sizeof header), 0);
  EXPECT_EQ(jump.entry, 0x100000u);
  EXPECT_EQ(jump.boot_params_linear, segment_base + segment_offset(&setup_boot_params));
  EXPECT_EQ(setup_boot_params.keyboard_flags, 0x20);
  EXPECT_EQ(setup_fake::bios().count_ax(0x16, 0x0305), 1);
  EXPECT_EQ(setup_fake::bios().count_ax(0x15, 0xE980), 1);  // level 6: the GSIC query
}

// With the magic 0xA33F, offset 0x7FFF lies below legacy_cmdline_limit and counts from the setup
// segment: 0x10000 + 0x7FFF. Offset 0x8000 reaches the limit and counts from 0x90000, giving
// 0x98000. A wrong magic leaves 0, and an address from the loader wins over the legacy words.
TEST_F(setup_main_test, old_command_line_protocol) {
  struct {
    u32 loader_address;
    u16 magic, offset;
    u32 expected;
  } cases[] = {
      {0, 0xA33F, 0x7FFF, segment_base + 0x7FFF},
      {0, 0xA33F, 0x8000, 0x98000},
      {0, 0xA33E, 0x7FFF, 0},
      {0x20000, 0xA33F, 0x7FFF, 0x20000},
  };
  for (auto& c : cases) {
    SetUp();
    header.command_line_address = c.loader_address;
    legacy_words(c.magic, c.offset);
    run();
    EXPECT_EQ(setup_header().command_line_address, c.expected) << std::hex << c.offset;
  }
}

// An absent or unreachable command line prints the message, while an empty one does not. The word
// debug has to stand alone: debugx and nodebug do not count.
TEST_F(setup_main_test, early_console_message) {
  struct {
    u32 address;
    const char* line;
    bool printed;
  } cases[] = {
      {0, nullptr, true},             // no command line at all
      {0x100000, nullptr, true},      // out of real mode's reach: not scanned
      {0x20000, "quiet debug", true},
      {0x20000, "debugx nodebug", false},
      {0x20000, "", false},
  };
  for (auto& c : cases) {
    SetUp();
    header.command_line_address = c.address;
    if (c.line) setup_fake::memory().put_text(c.address, c.line);
    run();
    EXPECT_EQ(screen().find(early) != std::string::npos, c.printed) << (c.line ? c.line : "none");
  }
}

// The limit is the lower of ceiling + 0x200 and stack - 0x400. Row three takes 0x4F00 + 0x200 =
// 0x5100; in row four 0xFE00 + 0x200 = 0x10000 would wrap to 0 in 16 bits, so the stack's 0xFBFC
// must win.
TEST_F(setup_main_test, heap_limit_follows_the_loaders_ceiling_and_the_stack) {
  struct {
    bool valid;
    u16 ceiling;
    u32 stack_pointer;
    u32 limit;
  } cases[] = {
      {false, 0x5120, 0x5300, 0x4F20},  // no ceiling: empty heap, and the warning
      {true, 0x5120, 0x5520, 0x5120},   // the stack minus 0x400 lies below the ceiling + 0x200
      {true, 0x4F00, 0xFFF0, 0x5100},
      {true, 0xFE00, 0xFFFC, 0xFBFC},   // 0x10000 as 32-bit, beyond the stack's limit
  };
  for (auto& c : cases) {
    SetUp();
    header.handoff_flags = c.valid ? 0x81 : 0x01;
    header.setup_heap_ceiling = c.ceiling;
    setup_fake::cpu().stack_pointer = c.stack_pointer;
    ASSERT_EQ(run(), ending::jumped);
    EXPECT_EQ(setup_heap_limit, c.limit) << std::hex << c.ceiling;
    EXPECT_EQ(screen().find(ancient) != std::string::npos, !c.valid);
  }
}

TEST_F(setup_main_test, unfit_processor_stops_before_any_memory_query) {
  // 0x0101 is the fit CPU's 0x8101 without bit 15, the CMOV feature.
  setup_fake::set_cpu_signature(6, 2, 0x0101);
  ASSERT_EQ(run(), ending::halted);
  EXPECT_EQ(screen(), std::string(early) + ancient + "This kernel requires the following features not present on the CPU:\r\n"
                      "cmov \r\nUnable to boot - please use a kernel appropriate for your CPU.\r\n");
  EXPECT_EQ(setup_fake::bios().count(0x15), 0);
}
