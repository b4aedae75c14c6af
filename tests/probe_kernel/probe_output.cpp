/*
 * Formats the probe's report and sends it by polling the UART, without interrupts or buffering.
 * All output ends in serial_char, which writes one byte at a time, so lines appear in call order.
 * serial_init must run first to set the line speed and format.
 */
#include "tests/probe_kernel/probe_output.h"

namespace {
constexpr u16 com1 = 0x3F8;
constexpr u16 line_status = com1 + 5;
constexpr u8 transmit_empty = 0x20;

// The lowest `digits` hex digits of value, lowercase, without a prefix.
void hex_digits(u64 value, int digits) {
  for (int i = digits - 1; i >= 0; --i) serial_char("0123456789abcdef"[(value >> (4 * i)) & 0xF]);
}

}  // namespace

void serial_init() {
  port_out8(com1 + 1, 0x00);  // no interrupts
  // While this bit is set, com1 + 0 and com1 + 1 hold the divisor; writing 0x03 below clears it
  // and makes com1 the data register again.
  port_out8(com1 + 3, 0x80);  // divisor latch
  port_out8(com1 + 0, 0x01);  // 115200
  port_out8(com1 + 1, 0x00);
  port_out8(com1 + 3, 0x03);  // 8N1
  port_out8(com1 + 2, 0xC7);  // FIFO on, cleared
  port_out8(com1 + 4, 0x03);  // DTR, RTS
}

void serial_char(char c) {
  // Bounded so that a missing UART cannot hang the probe before it exits.
  for (u32 spin = 0; spin < 1000000 && !(port_in8(line_status) & transmit_empty); ++spin) {
  }
  // Written even when the wait ran out.
  port_out8(com1, static_cast<u8>(c));
}

void serial_text(const char* text) {
  for (; *text; ++text) {
    if (*text == '\n') serial_char('\r');
    serial_char(*text);
  }
}

void serial_hex(u64 value, int digits) {
  serial_text("0x");
  hex_digits(value, digits);
}

void serial_decimal(u32 value) {
  // The largest u32, 4294967295, has ten digits. They are produced lowest first and sent in
  // reverse; the do loop makes 0 print as "0".
  char digits[11];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) serial_char(digits[--n]);
}

void serial_escaped(const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    u8 b = bytes[i];
    // Doubled so that a literal backslash cannot be mistaken for the start of a \xNN escape.
    if (b == '\\') {
      serial_text("\\\\");
    } else if (b >= 0x20 && b <= 0x7E) {
      serial_char(static_cast<char>(b));
    } else {
      serial_text("\\x");
      hex_digits(b, 2);
    }
  }
}

void report_hex(const char* key, u32 value) {
  serial_text(key);
  serial_char('=');
  serial_hex(value, 8);
  serial_text("\n");
}

void report_hex64(const char* key, u64 value) {
  serial_text(key);
  serial_char('=');
  serial_hex(value, 16);
  serial_text("\n");
}

void report_decimal(const char* key, u32 value) {
  serial_text(key);
  serial_char('=');
  serial_decimal(value);
  serial_text("\n");
}

void serial_hex_bytes(const u8* bytes, u32 count) {
  for (u32 i = 0; i < count; ++i) hex_digits(bytes[i], 2);
}

void report_block_dump(const char* prefix, const u8* block) {
  // The last offset is 0xfe0, so three digits are enough; block must have 4096 readable bytes.
  for (u32 at = 0; at < 4096; at += 32) {
    serial_text(prefix);
    hex_digits(at, 3);
    serial_char('=');
    serial_hex_bytes(block + at, 32);
    serial_text("\n");
  }
}
