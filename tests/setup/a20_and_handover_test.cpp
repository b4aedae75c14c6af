/*
 * Drives the opening of the A20 gate and the hand-over to protected mode on a fake machine, then
 * checks the port writes, BIOS calls, memory and descriptor tables left behind. The fixture plants
 * a known word at linear 0x200, and each scenario picks what opens the gate by installing a hook
 * that calls open_gate, or opens it beforehand. The halt and the final jump do not come back to
 * the caller, so the fake turns them into exceptions for the tests to catch.
 */
#include <gtest/gtest.h>

#include <vector>

#include "setup16/a20_gate.h"
#include "setup16/protected_mode.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

class a20_test : public setup_machine_test {
 protected:
  // Tests also call this by hand to begin a new scenario in the same body; hooks have to be
  // installed again afterwards, and BIOS call counts start over.
  void SetUp() override {
    setup_machine_test::SetUp();
    std::memcpy(setup_fake::memory().linear(0x200), &probe_word, 4);
  }
  // Static so that the hooks can call it without capturing the fixture.
  static void open_gate() { setup_fake::memory().a20_open = true; }
  static u32 word_at_0x200() {
    u32 v;
    std::memcpy(&v, setup_fake::memory().bytes + 0x200, 4);
    return v;
  }
  std::vector<u16> written_ports() {
    std::vector<u16> ports;
    for (auto& a : setup_fake::ports().log)
      if (a.write) ports.push_back(a.port);
    return ports;
  }
  const u32 probe_word = 0x11223344;
};

}  // namespace

TEST_F(a20_test, already_open_touches_no_port) {
  open_gate();
  EXPECT_EQ(open_a20_gate(), 0);
  EXPECT_TRUE(written_ports().empty());
  EXPECT_EQ(setup_fake::bios().calls.size(), 0u);
  EXPECT_EQ(word_at_0x200(), probe_word);
}

TEST_F(a20_test, each_method_in_turn_until_one_opens_the_gate) {
  // BIOS
  setup_fake::bios().on_ax(0x15, 0x2401, [](bios_call_frame&) { open_gate(); });
  EXPECT_EQ(open_a20_gate(), 0);
  EXPECT_TRUE(setup_fake::ports().kbc.commands.empty());

  // Keyboard controller: the output port write with A20 on.
  SetUp();
  setup_fake::ports().kbc.on_output_port = [](u8 value) {
    if (value == 0xDF) open_gate();
  };
  EXPECT_EQ(open_a20_gate(), 0);
  // Command 0xD1 announces a write to the output port, and its value 0xDF travels through the data
  // port.
  EXPECT_EQ(setup_fake::ports().kbc.commands, (std::vector<u8>{0xD1, 0xFF}));
  EXPECT_EQ(setup_fake::ports().kbc.data, std::vector<u8>{0xDF});
  EXPECT_EQ(setup_fake::bios().count_ax(0x15, 0x2401), 1);
  EXPECT_EQ(word_at_0x200(), probe_word);

  // Port 0x92, keeping its other bits but never the fast reset.
  SetUp();
  // Bit 0 is the fast reset and bit 1 is A20: 0x81 with bit 1 set and bit 0 cleared becomes 0x82,
  // bit 7 surviving.
  setup_fake::ports().port92 = 0x81;
  setup_fake::ports().on_port92_write = [](u8 value) {
    if (value & 2) open_gate();
  };
  EXPECT_EQ(open_a20_gate(), 0);
  EXPECT_EQ(setup_fake::ports().port92, 0x82);
  EXPECT_EQ(setup_fake::ports().kbc.data, std::vector<u8>{0xDF});  // tried before port 0x92
}

TEST_F(a20_test, absent_keyboard_controller_is_skipped_for_port_0x92_in_the_same_attempt) {
  setup_fake::ports().kbc.answers = false;
  setup_fake::ports().on_port92_write = [](u8) { open_gate(); };
  // A missing controller reads as 0xFF, so the drain gives up with -1 instead of waiting for
  // buffers that look full for good.
  EXPECT_EQ(drain_keyboard_controller(), -1);
  EXPECT_EQ(setup_fake::ports().kbc.status_reads, 32);
  SetUp();
  setup_fake::ports().kbc.answers = false;
  setup_fake::ports().on_port92_write = [](u8) { open_gate(); };
  EXPECT_EQ(open_a20_gate(), 0);
  EXPECT_TRUE(setup_fake::ports().kbc.commands.empty());
  // A single BIOS call shows that port 0x92 was reached in the first attempt, not after a retry.
  EXPECT_EQ(setup_fake::bios().count_ax(0x15, 0x2401), 1);
}

TEST_F(a20_test, drain_discards_output_bytes_until_both_buffers_are_empty) {
  // Bit 0 means a byte waits to be read, bit 1 that the controller has not taken its input yet.
  // 0x01, 0x03 and 0x01 each cost a data read, 0x02 only waits, and 0x00 ends the loop, which
  // makes three reads for five statuses.
  std::vector<u8> statuses{0x01, 0x03, 0x02, 0x01, 0x00};
  size_t next = 0;
  int data_reads = 0;
  setup_fake::ports().on_read(0x64, [&](u16) { return statuses.at(next++); });
  setup_fake::ports().on_read(0x60, [&](u16) { return static_cast<u8>(++data_reads); });
  EXPECT_EQ(drain_keyboard_controller(), 0);
  EXPECT_EQ(next, statuses.size());
  EXPECT_EQ(data_reads, 3);
}

// One attempt costs 96 + 63 + 2097152 = 2097311 pauses, so the total expected below is 255 times
// that plus one, 534814306.
TEST_F(a20_test, a_gate_that_never_opens_fails_after_255_attempts_with_the_message) {
  setup_fake::bios().keep_calls = false;
  setup_fake::ports().kbc.answers = false;
  setup_header().pm_entry_address = 0x100000;
  EXPECT_THROW(leave_real_mode(), setup_fake::halted);
  EXPECT_EQ(screen(), "A20 gate not responding, unable to boot...\r\n");
  EXPECT_EQ(word_at_0x200(), probe_word);
  // Each attempt: three quick tests, a drain that gives up at the 32nd reading of 0xFF (a pause
  // before each reading and after all but the last), port 0x92 and its long test; then the
  // pause after the NMI mask write.
  EXPECT_EQ(setup_fake::ports().delay_writes, 255L * (3 * 32 + 63 + 0x200000) + 1);
}

class handover_test : public a20_test {};

TEST_F(handover_test, quiets_the_machine_and_jumps_with_the_boot_params_address) {
  open_gate();
  setup_header().pm_entry_address = 0x100000;
  try {
    leave_real_mode();
    FAIL() << "leave_real_mode returned";
  } catch (setup_fake::jumped& j) {
    EXPECT_EQ(j.entry, 0x100000u);
    // The address handed over is linear, segment times 16 plus offset, because the real-mode
    // segment means nothing after the switch.
    EXPECT_EQ(j.boot_params_linear, setup_fake::setup_segment * 16u + segment_offset(&setup_boot_params));
  }
  EXPECT_TRUE(setup_fake::cpu().interrupts_disabled);
  auto& log = setup_fake::ports().log;
  std::vector<std::pair<u16, u32>> writes;
  for (auto& a : log)
    if (a.write) writes.push_back({a.port, a.value});
  EXPECT_EQ(writes, (std::vector<std::pair<u16, u32>>{{0x70, 0x80}, {0xF0, 0}, {0xF1, 0}, {0xA1, 0xFF}, {0x21, 0xFB}}));

  ASSERT_EQ(setup_fake::cpu().idt_loads.size(), 1u);
  EXPECT_EQ(setup_fake::cpu().idt_loads[0], std::vector<u8>(6, 0));
  ASSERT_EQ(setup_fake::cpu().gdt_loads.size(), 1u);
  // Five descriptors of 8 bytes, less one: 5 * 8 - 1 = 0x27.
  EXPECT_EQ(setup_gdt_descriptor.limit, 0x27);
  EXPECT_EQ(setup_gdt_descriptor.base, setup_fake::setup_segment * 16u + segment_offset(setup_gdt));
  // Code and data are flat: base 0 and limit 0xFFFFF in 4 KiB units, covering 4 GiB. The task
  // segment has base 0x1000 and limit 0x67. They sit at offsets 0x10, 0x18 and 0x20, which are
  // also their selectors.
  const u8 code[8] = {0xFF, 0xFF, 0, 0, 0, 0x9B, 0xCF, 0}, data[8] = {0xFF, 0xFF, 0, 0, 0, 0x93, 0xCF, 0},
           tss[8] = {0x67, 0, 0, 0x10, 0, 0x89, 0, 0};
  EXPECT_EQ(std::memcmp(setup_gdt + 0x10, code, 8), 0);
  EXPECT_EQ(std::memcmp(setup_gdt + 0x18, data, 8), 0);
  EXPECT_EQ(std::memcmp(setup_gdt + 0x20, tss, 8), 0);
}

TEST_F(handover_test, loader_hook_replaces_cli_and_the_nmi_mask) {
  open_gate();
  // With a hook set, the far call takes the place of both the interrupt disable and the port 0x70
  // write, so neither may be seen.
  setup_header().irq_disable_hook = 0x9000'0123;
  EXPECT_THROW(leave_real_mode(), setup_fake::jumped);
  EXPECT_EQ(setup_fake::cpu().far_calls, std::vector<u32>{0x9000'0123});
  EXPECT_FALSE(setup_fake::cpu().interrupts_disabled);
  EXPECT_EQ(setup_fake::ports().last_written.count(0x70), 0u);
}
