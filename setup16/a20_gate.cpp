/*
 * Opens the A20 gate so that addresses above 1 MiB stop wrapping. open_a20_gate alternates a wrap
 * test with the ways to switch the gate (BIOS, keyboard controller, port 0x92) and stops at the
 * first test that passes. That test alone decides success; what the BIOS call returns is not
 * looked at.
 */
#include "setup16/a20_gate.h"

#include "setup16/bios_call.h"
#include "setup16/setup_machine.h"

namespace {

constexpr u16 kbc_data_port = 0x60;
constexpr u16 kbc_status_port = 0x64;
constexpr u8 kbc_output_full = 0x01;
constexpr u8 kbc_input_full = 0x02;
constexpr u8 kbc_write_output_port = 0xD1;
constexpr u8 kbc_output_port_a20_on = 0xDF;
constexpr u8 kbc_pulse_nothing = 0xFF;  // a null command that lets the controller settle
constexpr u16 system_control_port = 0x92;
constexpr u8 port92_fast_reset = 0x01;
constexpr u8 port92_a20 = 0x02;

constexpr u32 quick_test_loops = 32;
constexpr u32 slow_test_loops = 0x200000;  // slow gates take their time to switch
constexpr int attempts = 255;

void enable_a20_bios() {
  bios_call_frame regs;
  reset_bios_regs(&regs);
  regs.ax = 0x2401;
  bios_call(0x15, &regs, nullptr);
}

// Each write first waits for the controller's input buffer to empty. Command 0xD1 directs the next
// data byte to the output port.
void enable_a20_keyboard_controller() {
  drain_keyboard_controller();
  port_access_table.write_byte(kbc_write_output_port, kbc_status_port);
  drain_keyboard_controller();
  port_access_table.write_byte(kbc_output_port_a20_on, kbc_data_port);
  drain_keyboard_controller();
  port_access_table.write_byte(kbc_pulse_nothing, kbc_status_port);
  drain_keyboard_controller();
}

void enable_a20_port92() {
  u8 value = port_access_table.read_byte(system_control_port);
  // The other bits keep their value, and bit 0 is cleared because setting it resets the machine:
  // 0x25 becomes 0x26.
  port_access_table.write_byte(static_cast<u8>((value & ~port92_fast_reset) | port92_a20), system_control_port);
}

}  // namespace

int drain_keyboard_controller() {
  int no_controller_readings = 0;
  for (u32 loops = 100000; loops != 0; --loops) {
    port_pause();
    u8 status = port_access_table.read_byte(kbc_status_port);
    // The 0xFF readings add up and need not be consecutive; at the 32nd the controller counts as
    // absent.
    if (status == 0xFF && ++no_controller_readings == 32) return -1;
    if (status & kbc_output_full) {
      port_pause();
      port_access_table.read_byte(kbc_data_port);
    } else if (!(status & kbc_input_full)) {
      return 0;
    }
  }
  return -1;
}

u32 a20_gate_is_open(u32 loops) {
  // 0000:0200 and FFFF:0210 are the same byte when addresses wrap at 1 MiB.
  u32 saved = far_read_u32(0x0000, 0x200);
  u32 value = saved;
  u32 open = 0;
  while (loops--) {
    // A new value each round tells a real wrap from high memory that happens to hold the same
    // number.
    far_write_u32(0x0000, 0x200, ++value);
    port_pause();
    u32 above = far_read_u32(0xFFFF, 0x210);
    if (above != value) {
      open = above ^ value;
      break;
    }
  }
  // Address 0x200 lies in the real-mode interrupt vector table, so the old value goes back on
  // either outcome.
  far_write_u32(0x0000, 0x200, saved);
  return open;
}

int open_a20_gate() {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (a20_gate_is_open(quick_test_loops)) return 0;
    enable_a20_bios();
    if (a20_gate_is_open(quick_test_loops)) return 0;
    int controller = drain_keyboard_controller();
    if (a20_gate_is_open(quick_test_loops)) return 0;
    // If the drain failed, the controller sequence is skipped and port 0x92 comes next.
    if (controller == 0) {
      enable_a20_keyboard_controller();
      if (a20_gate_is_open(slow_test_loops)) return 0;
    }
    enable_a20_port92();
    if (a20_gate_is_open(slow_test_loops)) return 0;
  }
  return -1;
}
