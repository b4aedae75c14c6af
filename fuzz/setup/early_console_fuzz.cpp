// The setup program's early console options come from the kernel command line, which the boot
// loader and the user supply. The first input byte is the divisor latch the UARTs hold (the
// "console" form without a rate reads it); the rest is the command line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "setup16/early_serial.h"
#include "setup16/setup_globals.h"
#include "tests/setup_fake/fake_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr u32 line_at = 0x20000;
  constexpr size_t room = 0x10000 - 1;  // the scanners' window, with room for a NUL
  // One machine for the whole run (its 1 MiB memory is costly to rebuild); the ports start afresh.
  static bool machine_made = false;
  static size_t last_size = 0;
  if (!machine_made) setup_fake::reset_machine();
  machine_made = true;
  std::memset(setup_fake::memory().linear(line_at), 0, last_size + 1);
  setup_fake::ports() = setup_fake::fake_ports();
  for (u16 base : {0x3F8, 0x2F8}) setup_fake::ports().add_uart(base).dll = data[0];
  size_t n = size - 1 < room ? size - 1 : room;
  setup_fake::memory().put(line_at, data + 1, n);
  setup_fake::memory().bytes[line_at + n] = 0;
  last_size = n;

  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  setup_header().command_line_address = line_at;
  early_serial_port = 0;
  configure_early_console();
  if (early_serial_port != 0) {
    // A port was programmed: the line control register ends with the latch closed. The fake
    // machine keeps no record of writes to the delay port 0x80, so a UART placed at 0x7D has
    // nothing to check there.
    const auto& written = setup_fake::ports().last_written;
    auto line_control = written.find(static_cast<u16>(early_serial_port + 3));
    if (line_control != written.end() && (line_control->second & 0x80)) std::abort();
  }
  return 0;
}
