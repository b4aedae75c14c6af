#include "setup16/early_serial.h"

#include "decompressor/cmdline_scan.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/setup_strings.h"

extern "C" {
SETUP_BSS_SERIAL_PORT u32 early_serial_port;
}

namespace {

// UART registers, as offsets from the I/O base.
constexpr u16 uart_data = 0;            // transmit holding register; divisor latch low byte
constexpr u16 uart_interrupt_enable = 1;  // divisor latch high byte
constexpr u16 uart_fifo_control = 2;
constexpr u16 uart_line_control = 3;
constexpr u16 uart_modem_control = 4;
constexpr u8 line_8n1 = 0x03;
constexpr u8 divisor_latch_access = 0x80;
constexpr u8 modem_dtr_rts = 0x03;
constexpr u32 uart_clock_rate = 115200;
constexpr s32 default_rate = 9600;

const u32 serial_port_bases[2] = {0x3F8, 0x2F8};

u16 uart_port(u32 base, u16 offset) { return static_cast<u16>(base + offset); }

bool starts_with(const char* text, const char* prefix) {
  return text_compare_n(text, prefix, text_size(prefix)) == 0;
}

u32 parse_number(const char* text, const char** end, u32 base) {
  return static_cast<u32>(parse_unsigned64(text, end, base));
}

// The "earlyprintk" form: serial[,0xPORT|,ttySn][,rate] or ttySn[,rate].
void configure_from_earlyprintk(u32 command_line) {
  // Zeroed, so that the steps over "ttyS" that the form makes even when the value ends right
  // after it land on NULs rather than on stale stack bytes.
  char value[32] = {};
  if (scan_option_value(command_line, "earlyprintk", value, sizeof value) <= 0) return;

  u32 port = 0;
  int p = 0;
  bool after_port_number = false;
  if (starts_with(value, "serial")) {
    port = 0x3F8;
    p = 6;
  }
  if (value[p] == ',') {
    if (p == 6) {
      if (value[7] == '0' && value[8] == 'x') {
        const char* end;
        u32 given = parse_number(value + 7, &end, 16);
        if (given != 0) {
          port = given;
          p = static_cast<int>(end - value);
        } else {
          port = 0x3F8;
          p = 7;
        }
        after_port_number = true;
      } else {
        p = 7;
      }
    } else {
      p = 1;
    }
  }
  if (!after_port_number && starts_with(value + p, "ttyS")) {
    port = serial_port_bases[value[p + 4] == '1'];
    p += 5;
  }
  if (value[p] == ',') ++p;

  const char* end;
  s32 rate = static_cast<s32>(parse_number(value + p, &end, 0));
  if (rate == 0 || end == value + p) rate = default_rate;
  if (port != 0) program_serial_port(port, rate);
}

// The "console" form: uart8250,io,PORT[,rate] or uart,io,PORT[,rate].
void configure_from_console(u32 command_line) {
  char value[64];
  if (scan_option_value(command_line, "console", value, sizeof value) <= 0) return;

  const char* text;
  if (starts_with(value, "uart8250,io,"))
    text = value + 12;
  else if (starts_with(value, "uart,io,"))
    text = value + 8;
  else
    return;

  const char* end;
  u32 port = parse_number(text, &end, 0);
  if (port == 0) return;

  s32 rate;
  if (*end == ',') {
    rate = static_cast<s32>(parse_number(end + 1, nullptr, 0));
  } else {
    // No rate given: keep the one the UART is programmed for.
    u8 line = port_access_table.read_byte(uart_port(port, uart_line_control));
    port_access_table.write_byte(line | divisor_latch_access, uart_port(port, uart_line_control));
    u8 low = port_access_table.read_byte(uart_port(port, uart_data));
    u8 high = port_access_table.read_byte(uart_port(port, uart_interrupt_enable));
    port_access_table.write_byte(line, uart_port(port, uart_line_control));
    u32 divisor = high * 256u + low;
    rate = divisor ? static_cast<s32>(uart_clock_rate / divisor) : 0;
  }
  // A rate of 0 (",0", a bare ",", letters, or a latch holding 0) would divide by zero below:
  // the console then runs at the default rate, as "earlyprintk" does.
  if (rate == 0) rate = default_rate;
  program_serial_port(port, rate);
}

}  // namespace

void program_serial_port(u32 base, s32 rate) {
  port_access_table.write_byte(line_8n1, uart_port(base, uart_line_control));
  port_access_table.write_byte(0, uart_port(base, uart_interrupt_enable));
  port_access_table.write_byte(0, uart_port(base, uart_fifo_control));
  port_access_table.write_byte(modem_dtr_rts, uart_port(base, uart_modem_control));
  s32 divisor = static_cast<s32>(uart_clock_rate) / rate;
  u8 line = port_access_table.read_byte(uart_port(base, uart_line_control));
  port_access_table.write_byte(line | divisor_latch_access, uart_port(base, uart_line_control));
  port_access_table.write_byte(static_cast<u8>(divisor), uart_port(base, uart_data));
  port_access_table.write_byte(static_cast<u8>(divisor >> 8), uart_port(base, uart_interrupt_enable));
  port_access_table.write_byte(line & ~divisor_latch_access, uart_port(base, uart_line_control));
  early_serial_port = base;
}

void configure_early_console() {
  u32 command_line = setup_header().command_line_address;
  if (command_line > real_mode_limit) return;
  configure_from_earlyprintk(command_line);
  if (early_serial_port == 0) configure_from_console(command_line);
}
