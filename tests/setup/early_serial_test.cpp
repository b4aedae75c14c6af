/*
 * Feeds kernel command lines to the early console setup and checks which UART is chosen and how it
 * is programmed. The text is placed in fake memory and its address in the setup header, which is
 * where configure_early_console finds it. Port 0 stands for no console; otherwise the registers of
 * the fake UART show the result.
 */
#include <gtest/gtest.h>

#include "setup16/early_serial.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

constexpr u32 command_line_at = 0x20000;

struct serial_case {
  const char* command_line;
  // The rate is 115200 divided by this, so 12 stands for 9600.
  u8 latch_divisor;  // what the UART at the console port holds before, for the "console" form
  u32 port;          // 0: no console
  u32 rate;
};

class early_serial_test : public setup_machine_test {
 protected:
  void configure(const char* line, u8 latch_divisor = 0) {
    // All three ports get the same latch value, so the rate read back does not depend on which one
    // the line names.
    for (u16 base : {0x3F8, 0x2F8, 0x2E8}) setup_fake::ports().add_uart(base).dll = latch_divisor;
    setup_fake::memory().put_text(command_line_at, line);
    setup_header().command_line_address = command_line_at;
    configure_early_console();
  }
};

}  // namespace

TEST_F(early_serial_test, option_forms_choose_port_and_rate) {
  // Only the digit right after ttyS counts, and only 1 selects 0x2F8: ttyS10 goes there, ttyS2 to
  // 0x3F8. A port of 0x0 in the serial form drops the given rate as well. A working earlyprintk
  // wins over console, and of two console options the last decides, so a trailing tty0 leaves no
  // console.
  const serial_case cases[] = {
      {"earlyprintk=serial", 0, 0x3F8, 9600},
      {"earlyprintk=serial,ttyS1,115200", 0, 0x2F8, 115200},
      {"earlyprintk=ttyS0,115200", 0, 0x3F8, 115200},
      {"earlyprintk=ttyS1", 0, 0x2F8, 9600},
      {"earlyprintk=ttyS2,38400", 0, 0x3F8, 38400},
      {"earlyprintk=ttyS10", 0, 0x2F8, 9600},
      {"earlyprintk=serial,0x2e8,57600", 0, 0x2E8, 57600},
      {"earlyprintk=serial,0x0,115200", 0, 0x3F8, 9600},
      {"earlyprintk=ttyS", 0, 0x3F8, 9600},
      {"earlyprintk=vga", 0, 0, 0},
      {"console=uart8250,io,0x3f8,115200", 0, 0x3F8, 115200},
      {"console=uart,io,0x2f8", 12, 0x2F8, 9600},
      {"console=ttyS0", 0, 0, 0},
      {"earlyprintk=ttyS0 console=uart,io,0x2f8", 12, 0x3F8, 9600},
      {"console=uart,io,0x3f8 console=tty0", 0, 0, 0},
      {"earlyprintk=vga console=uart8250,io,0x2f8,19200", 0, 0x2F8, 19200},
      // A rate of 0 must not reach the division: the default rate takes its place.
      {"console=uart,io,0x3f8,0", 0, 0x3F8, 9600},
      {"console=uart,io,0x3f8,", 0, 0x3F8, 9600},
      {"console=uart,io,0x3f8", 0, 0x3F8, 9600},
      {"console=uart,io,0", 0, 0, 0},
  };
  for (auto& c : cases) {
    SetUp();
    configure(c.command_line, c.latch_divisor);
    EXPECT_EQ(early_serial_port, c.port) << c.command_line;
    if (c.port == 0) continue;
    auto* uart = setup_fake::ports().uart(static_cast<u16>(c.port));
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->rate(), c.rate) << c.command_line;
    // Eight data bits, no parity, one stop bit, with the divisor latch closed; left open, data
    // writes would land in the divisor.
    EXPECT_EQ(uart->lcr, 0x03) << c.command_line;
    EXPECT_EQ(uart->mcr, 0x03);
    EXPECT_EQ(uart->ier, 0);
    EXPECT_EQ(uart->fcr, 0);
  }
}

TEST_F(early_serial_test, console_form_reads_the_latch_and_restores_line_control) {
  auto& uart = setup_fake::ports().add_uart(0x2F8);
  // Differs from the final 0x03, so putting the old value back can be told apart from the
  // programming that follows. Opening the latch adds bit 7: 0x1B becomes 0x9B.
  uart.lcr = 0x1B;
  uart.dll = 1;  // 115200
  setup_fake::memory().put_text(command_line_at, "console=uart,io,0x2f8");
  setup_header().command_line_address = command_line_at;
  configure_early_console();
  EXPECT_EQ(early_serial_port, 0x2F8u);
  EXPECT_EQ(uart.rate(), 115200u);
  std::vector<u32> line_control_writes;
  for (auto& a : setup_fake::ports().log)
    if (a.write && a.port == 0x2FB) line_control_writes.push_back(a.value);
  // Latch opened and the old value put back, then the programming: 8N1, latch open, latch shut.
  EXPECT_EQ(line_control_writes, (std::vector<u32>{0x9B, 0x1B, 0x03, 0x83, 0x03}));
}

TEST_F(early_serial_test, command_line_out_of_real_mode_reach_configures_nothing) {
  // The first address past 1 MiB; the empty log shows that no port is touched at all.
  setup_header().command_line_address = 0x100000;
  configure_early_console();
  EXPECT_EQ(early_serial_port, 0u);
  EXPECT_TRUE(setup_fake::ports().log.empty());
}

TEST_F(early_serial_test, rate_above_115200_programs_divisor_zero) {
  auto& uart = setup_fake::ports().add_uart(0x3F8);
  // A nonzero start proves that the zero is written: 115200 / 230400 is 0 in integer division.
  uart.dll = 7;
  program_serial_port(0x3F8, 230400);
  EXPECT_EQ(uart.divisor(), 0u);
  EXPECT_EQ(uart.lcr, 0x03);
}
