/*
 * Prints decompressor messages by storing characters straight into VGA text memory. Each write
 * takes the cursor from boot_params, walks the text with wrapping and scrolling, then stores the
 * cursor back and moves the hardware one, so successive calls continue where the last stopped. The
 * halt, warning and number routines print through this path and stay silent while either screen
 * dimension is 0.
 */
#include "decompressor/vga_console.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/machine.h"
#include "decompressor/string_helpers.h"

// Initialised data (not zeroed data) with the value 0, so they read 0 on every road before
// unpacker_main sets them.
__attribute__((section(".data"))) u32 console_columns = 0;
__attribute__((section(".data"))) u32 console_rows = 0;
u32 console_video_memory;
u32 console_crt_port;
// unpacker_main fills this along with the screen size, before anything prints; set_hardware_cursor
// calls through it.
port_access_routines port_access_table;

namespace {

constexpr u8 crt_cursor_high = 14;
constexpr u8 crt_cursor_low = 15;

u8* screen() { return physical_pointer(console_video_memory, 2 * console_columns * console_rows); }

// The CRT controller takes a register number on the index port, then its value on the data port.
// Cell 1000 (0x3E8) goes out as 3 to register 14 and 0xE8 to register 15.
void set_hardware_cursor(u32 cell) {
  const u16 index = u16(console_crt_port);
  const u16 data = u16(console_crt_port + 1);
  port_access_table.write_byte(crt_cursor_high, index);
  port_access_table.write_byte(u8(cell >> 8), data);
  port_access_table.write_byte(crt_cursor_low, index);
  port_access_table.write_byte(u8(cell & 0xFF), data);
}

}  // namespace

bool console_active() { return console_rows != 0 && console_columns != 0; }

void vga_console_write(const char* text) {
  if (console_active()) vga_write_string(text);
}

void vga_scroll_up() {
  const u32 width = console_columns;
  const u32 height = console_rows;
  u8* video = screen();
  // At 80 by 25, 3840 bytes move from offset 160 to 0; the ranges overlap, hence move_bytes.
  move_bytes(video, video + 2 * width, 2 * width * (height - 1));
  u8* last_row = video + 2 * width * (height - 1);
  for (u32 x = 0; x < width; ++x) last_row[2 * x] = ' ';
}

void vga_write_string(const char* text) {
  const u32 width = console_columns;
  const u32 height = console_rows;
  display_info& display = active_boot_params->display_info;
  u32 x = display.cursor_col;
  u32 y = display.cursor_row;
  // The position comes from the block unchecked; one outside the screen would put characters
  // outside text memory, so such a cursor starts over on the last row.
  if (x >= width || y >= height) {
    x = 0;
    y = height - 1;
  }
  u8* video = screen();
  for (const u8* p = reinterpret_cast<const u8*>(text); *p != 0; ++p) {
    bool new_line = *p == '\n';
    if (!new_line) {
      video[2 * (y * width + x)] = *p;
      // A filled row wraps at once, so x is below width at the next store; a newline right after a
      // full row therefore leaves an empty row.
      new_line = ++x >= width;
    }
    if (new_line) {
      x = 0;
      if (y + 1 < height) {
        ++y;
      } else {
        vga_scroll_up();
      }
    }
  }
  display.cursor_col = u8(x);
  display.cursor_row = u8(y);
  set_hardware_cursor(y * width + x);
}

void halt_with_message(const char* text) {
  vga_console_write("\n\n");
  vga_console_write(text);
  vga_console_write("\n\n");
  vga_console_write(" -- System halted");
  machine_halt();
}

void framed_warning(const char* text) {
  vga_console_write("\n\n");
  vga_console_write(text);
  vga_console_write("\n\n");
}

void* copy_bytes_warning_overlap(void* dst, const void* src, u32 n) {
  const u32 da = u32(reinterpret_cast<uintptr_t>(dst));
  const u32 sa = u32(reinterpret_cast<uintptr_t>(src));
  // Source 0x1000, destination 0x1800, length 0x1000: the distance 0x800 is below the length, so
  // it warns.
  if (sa < da && da - sa < n) framed_warning("Avoiding potentially unsafe overlapping memcpy()!");
  return move_bytes(dst, src, n);
}

void print_number(u32 value, u32 base, u32 minimum_digits) {
  constexpr u32 most_digits = 47;
  if (base < 2 || base > 36) return;
  if (minimum_digits > most_digits) minimum_digits = most_digits;
  char text[most_digits + 1];
  u32 start = most_digits;
  text[most_digits] = 0;
  // Digits fill the buffer from its end, and the body runs once even for 0. Value 0x2F in base 16
  // with 8 digits gives 0000002f.
  do {
    const u32 digit = value % base;
    text[--start] = char(digit < 10 ? '0' + digit : 'a' + (digit - 10));
    value /= base;
  } while ((value != 0 || most_digits - start < minimum_digits) && start > 0);
  if (console_active()) vga_write_string(text + start);
}

void console_hex(u32 value) { print_number(value, 16, 8); }

void console_decimal(u32 value) { print_number(value, 10, 1); }
