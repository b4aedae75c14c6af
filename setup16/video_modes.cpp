/*
 * Turns a mode number into a set_mode call on one of three table rows and holds the state the
 * drivers share. Probing fills a row's mode list; the search walks the lists in table order, falls
 * back to the rows' number ranges, and hands the chosen entry to its row. Probing has to precede a
 * search by menu position or size, because an unprobed row has no entries. BIOS calls here share
 * the one frame video_regs, so results must be read before the next call.
 */
#include "setup16/video_modes.h"

#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/video_bios.h"
#include "setup16/video_vesa.h"
#include "setup16/video_vga.h"

// The driver names live with the other video tables; the VGA row's name is rewritten by its
// probe with the adapter's class name.
SETUP_VIDEO_RODATA const char video_driver_names[] = "CGA/MDA/HGC\0EGA\0VGA\0VESA\0BIOS";

// Row order is search order, the first match winning, and must agree with the *_driver_row
// constants.
SETUP_VIDEO_DATA video_driver video_drivers[video_driver_count] = {
    {video_driver_names + name_vga, vga_program_mode, vga_classify_adapter, nullptr, 0, 0, 0, 0},
    {video_driver_names + name_vesa, vbe_program_mode, vbe_list_modes, nullptr, 0, 0,
     vesa_first_mode_id, 0x0200},
    {video_driver_names + name_bios, bios_program_mode, bios_list_modes, nullptr, 0, 1,
     bios_first_mode_id, 0x0080},
};

SETUP_VIDEO_BSS s32 video_hw_class;
SETUP_VIDEO_BSS s32 graphics_active;
SETUP_VIDEO_BSS s32 screen_cleared;
SETUP_VIDEO_BSS s32 forced_columns;
SETUP_VIDEO_BSS s32 forced_rows;
SETUP_VIDEO_BSS u8 drivers_probed[2];
SETUP_VIDEO_BSS bios_call_frame video_regs;

void video_regs_call(u8 vector) { bios_call(vector, &video_regs, &video_regs); }

void video_bios_call(u16 ax, u16 bx, u16 cx) {
  reset_bios_regs(&video_regs);
  video_regs.ax = ax;
  video_regs.bx = bx;
  video_regs.cx = cx;
  video_regs_call(video_interrupt);
}

u16 bda_read_u16(u32 offset) { return far_read_u16(0, offset); }
u8 bda_read_u8(u32 offset) { return far_read_u8(0, offset); }

u8 read_indexed_reg(u16 port, u8 index) {
  port_access_table.write_byte(index, port);
  return port_access_table.read_byte(port + 1);
}

// One 16-bit write serves both registers: the low byte selects the index at port, the high byte
// lands in port + 1.
void write_indexed_reg(u8 value, u16 port, u8 index) {
  port_access_table.write_word(static_cast<u16>((value << 8) | index), port);
}

u16 crt_controller_port() {
  return (port_access_table.read_byte(vga_misc_read_port) & 1) ? crt_colour_port : crt_mono_port;
}

void probe_video_drivers(int kind) {
  if (drivers_probed[kind]) return;
  // Marked before probing, so a driver that finds nothing is not asked again.
  drivers_probed[kind] = 1;
  for (video_driver& d : video_drivers) {
    if (d.probe_on_request != static_cast<u32>(kind)) continue;
    d.mode_count = d.probe_modes ? d.probe_modes() : 0;
  }
}

int mode_id_listed(u16 id) {
  for (const video_driver& d : video_drivers)
    for (s32 i = 0; i < d.mode_count; i++)
      if (d.mode_list[i].mode_id == id) return 1;
  return 0;
}

void fit_display_end_to_rows() {
  u32 height = bda_read_u8(bda_char_height);
  u32 rows = forced_rows ? static_cast<u32>(forced_rows) : bda_read_u8(bda_rows_minus_1) + 1u;
  u32 last_line = height * rows - 1;
  u16 port = crt_controller_port();
  // Protection has to be lifted first, or the write to register 7 below would not take effect.
  write_indexed_reg(read_indexed_reg(port, crt_retrace_end) & ~crt_protect_bit, port,
                    crt_retrace_end);
  // With 16-line characters and 30 rows last_line is 479 = 0x1DF: 0xDF goes here, bit 8 sets
  // overflow bit 1, and bit 9 leaves bit 6 clear.
  write_indexed_reg(static_cast<u8>(last_line), port, crt_display_end);
  u8 overflow = read_indexed_reg(port, crt_overflow) & ~0x42;
  overflow |= ((last_line >> 8) & 1) << 1;  // display end bit 8
  overflow |= ((last_line >> 9) & 1) << 6;  // display end bit 9
  write_indexed_reg(overflow, port, crt_overflow);
}

int program_video_mode(u16 mode) {
  if (mode == mode_keep_current) return 0;
  u16 v = mode;
  if (v == mode_normal_vga)
    v = vga_first_mode_id;
  else if (v == mode_extended_vga)
    v = vga_first_mode_id + 1;
  // Taken off only after the special values are translated; otherwise 0xFFFF would be searched as
  // 0x7FFF.
  u32 m = v & ~fit_display_end_flag;

  video_driver* owner;
  const video_mode_entry* chosen;
  video_mode_entry range_entry = {static_cast<u16>(m), 0, 0, 0};
  // One position counter runs across all drivers, so positions follow the menu's order.
  u32 position = 0;
  for (video_driver& d : video_drivers) {
    owner = &d;
    for (s32 i = 0; i < d.mode_count; i++) {
      chosen = &d.mode_list[i];
      // An entry with both sizes zero takes no position but can still match by mode_id. An 80 x 25
      // entry matches 0x1950.
      bool counted = entry_counted(*chosen);
      // Sizes are compared unclipped, so graphics modes (rows x 256 above 0x7FFF) never match.
      if ((counted && position == m) || chosen->mode_id == m ||
          (static_cast<u32>(chosen->rows) << 8) + chosen->columns == m)
        goto found;
      if (counted) position++;
    }
  }
  // An unlisted number such as 0x0103 lies in the BIOS row's range 0x0100-0x017F and goes to that
  // driver with zero sizes.
  chosen = &range_entry;
  for (video_driver& d : video_drivers) {
    owner = &d;
    if (m >= d.extended_first_id && m < static_cast<u32>(d.extended_first_id) + d.extended_id_count)
      goto found;
  }
  return -1;

found:
  // The driver runs first because the display end is computed from the rows it leaves behind.
  if (int result = owner->set_mode(chosen)) return result;
  if (v & fit_display_end_flag) fit_display_end_to_rows();
  setup_header().requested_screen_mode = chosen->mode_id;
  return 0;
}
