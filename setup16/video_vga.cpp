#include "setup16/video_vga.h"

#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"

SETUP_VIDEO_RODATA const vga_text_mode_lists vga_mode_lists = {
    {{0x0F00, 80, 25, 0}},
    {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}},
    {{0x0F00, 80, 25, 0},
     {0x0F01, 80, 50, 0},
     {0x0F02, 80, 43, 0},
     {0x0F03, 80, 28, 0},
     {0x0F05, 80, 30, 0},
     {0x0F06, 80, 34, 0},
     {0x0F07, 80, 60, 0}},
};

SETUP_VIDEO_RODATA const adapter_class adapter_class_table[3] = {
    {0, 1, name_cga},
    {1, 2, name_ega},
    {3, 7, name_vga},
};

SETUP_VIDEO_RODATA const u8 vga_mode_steps[8] = {
    0,                                                               // 0x0F00 80 x 25
    vga_step_font_8x8,                                               // 0x0F01 80 x 50 (EGA 43)
    vga_step_350_lines | vga_step_mode3_again | vga_step_font_8x8,   // 0x0F02 80 x 43
    vga_step_font_8x14,                                              // 0x0F03 80 x 28
    0,                                                               // 0x0F04 never listed
    vga_step_480_lines | vga_step_last_line_480,                     // 0x0F05 80 x 30
    vga_step_480_lines | vga_step_font_8x14 | vga_step_last_line_476,  // 0x0F06 80 x 34
    vga_step_480_lines | vga_step_font_8x8 | vga_step_last_line_480,   // 0x0F07 80 x 60
};

// CRT controller values of the 480-line timing, as (index, value) pairs in writing order. The
// first one (vertical retrace end) also lifts the write protection of registers 0-7.
SETUP_VIDEO_RODATA const u8 vga_480_line_registers[14] = {
    0x11, 0x0C, 0x06, 0x0B, 0x07, 0x3E, 0x10, 0xEA, 0x12, 0xDF, 0x15, 0xE7, 0x16, 0x04,
};

int vga_classify_adapter() {
  video_bios_call(0x1200, 0x0010, 0);  // EGA information
  setup_display().ega_config_word = video_regs.bx;
  s32 adapter = adapter_cga;
  if (video_regs.bl != 0x10) {
    video_bios_call(0x1A00, 0, 0);  // display combination
    if (video_regs.al == 0x1A) {
      adapter = adapter_vga;
      setup_display().display_type = display_vga_text;
    } else {
      adapter = adapter_ega;
    }
  }
  video_hw_class = adapter;
  const adapter_class& c = adapter_class_table[adapter];
  video_drivers[vga_driver_row].mode_list = &vga_mode_lists.cga_text_modes[0] + c.first_entry;
  video_drivers[vga_driver_row].driver_name = video_driver_names + c.name_offset;
  return c.mode_count;
}

namespace {

// Loads a ROM character set into block 0 (the BIOS recomputes rows and character height), turns
// cursor emulation off and places the cursor on the cell's last lines.
void vga_load_font(u16 font_function, u16 cursor_lines) {
  video_bios_call(font_function, 0, 0);
  if (font_function == 0x1112) video_bios_call(0x1200, 0x0020, 0);  // alternate print-screen
  video_bios_call(0x1201, 0x0034, 0);
  video_bios_call(0x0100, 0, cursor_lines);
}

}  // namespace

void vga_load_8x8_font() { vga_load_font(0x1112, 0x0607); }
void vga_load_8x14_font() { vga_load_font(0x1111, 0x0B0C); }

void vga_480_line_timing() {
  u16 port = crt_controller_port();
  for (int i = 0; i < 14; i += 2)
    write_indexed_reg(vga_480_line_registers[i + 1], port, vga_480_line_registers[i]);
  // Keep the I/O address, clock-select low and RAM-enable bits; set the 28 MHz clock with
  // negative sync polarities (480 lines).
  u8 misc = (port_access_table.read_byte(vga_misc_read_port) & 0x0D) | 0xE2;
  port_access_table.write_byte(misc, vga_misc_write_port);
}

void vga_last_visible_line(u16 lines) {
  u16 port = crt_controller_port();
  write_indexed_reg(0x3E, port, crt_overflow);
  write_indexed_reg(static_cast<u8>(lines - 1), port, crt_display_end);
}

int vga_program_mode(const video_mode_entry* e) {
  video_bios_call(0x0F00, 0, 0);
  u8 base = video_regs.al == 7 ? 7 : 3;  // all eight bits: 0x87 gives 3
  video_bios_call(base, 0, 0);
  screen_cleared = 1;
  forced_columns = e->columns;
  forced_rows = e->rows;
  u16 step = static_cast<u16>(e->mode_id - vga_first_mode_id);
  u8 steps = step < 8 ? vga_mode_steps[step] : 0;
  if (steps & vga_step_350_lines) video_bios_call(0x1201, 0x0030, 0);
  if (steps & vga_step_mode3_again) video_bios_call(0x0003, 0, 0);
  if (steps & vga_step_480_lines) vga_480_line_timing();
  if (steps & vga_step_font_8x8) vga_load_8x8_font();
  if (steps & vga_step_font_8x14) vga_load_8x14_font();
  if (steps & vga_step_last_line_480) vga_last_visible_line(480);
  if (steps & vga_step_last_line_476) vga_last_visible_line(476);
  return 0;
}
