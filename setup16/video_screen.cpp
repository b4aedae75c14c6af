#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/video_choice.h"
#include "setup16/video_modes.h"

SETUP_VIDEO_BSS screen_backup_state screen_backup;
SETUP_VIDEO_BSS u16 text_segment;

namespace {

constexpr u16 blank_cell = 0x0720;  // a space on attribute 7
// The text-memory window of either adapter kind is 32 KiB; a restore never writes beyond it,
// whatever sizes the BIOS data area claims.
constexpr u32 text_window_cells = 0x4000;

}  // namespace

void record_cursor() {
  video_bios_call(0x0300, 0, 0);  // BH = 0: page 0
  display_info& d = setup_display();
  d.cursor_col = video_regs.dl;
  d.cursor_row = video_regs.dh;
  // Hidden: the "cursor off" bit, or an end line above the start line.
  if ((video_regs.ch & 0x20) || (video_regs.cl & 0x1F) < (video_regs.ch & 0x1F)) d.cursor_state |= 1;
}

void record_text_mode() {
  record_cursor();
  video_bios_call(0x0F00, 0, 0);
  display_info& d = setup_display();
  d.current_bios_mode = video_regs.al & 0x7F;
  d.display_page = video_regs.bh;
  text_segment = d.current_bios_mode == 7 ? 0xB000 : 0xB800;
  d.font_height = bda_read_u16(bda_char_height);
  u32 rows = video_hw_class == adapter_cga ? 25u : bda_read_u8(bda_rows_minus_1) + 1u;
  u32 columns = bda_read_u16(bda_columns);
  d.text_columns = static_cast<u8>(forced_columns ? static_cast<u32>(forced_columns) : columns);
  d.text_rows = static_cast<u8>(forced_rows ? static_cast<u32>(forced_rows) : rows);
}

void snapshot_text_screen() {
  const display_info& d = setup_display();
  screen_backup.saved_columns = d.text_columns;
  screen_backup.saved_rows = d.text_rows;
  screen_backup.saved_cursor_col = d.cursor_col;
  screen_backup.saved_cursor_row = d.cursor_row;
  s32 cells = screen_backup.saved_columns * screen_backup.saved_rows;
  // The test keeps 512 bytes of room beyond the copy without taking them.
  if (setup_heap_free() < 2 * (cells + 256)) return;
  u16* copy = static_cast<u16*>(setup_heap_take(2 * cells));
  screen_backup.saved_cells = copy;
  for (s32 i = 0; i < cells; i++) copy[i] = far_read_u16(text_segment, 2 * i);
}

void put_back_text_screen() {
  const display_info& d = setup_display();
  s32 width = d.text_columns;
  s32 height = d.text_rows;
  if (static_cast<u32>(width * height) > text_window_cells) return;
  screen_backup_state& b = screen_backup;
  u32 at = 0;  // byte offset in text memory
  for (s32 row = 0; row < height; row++)
    for (s32 column = 0; column < width; column++, at += 2) {
      u16 cell = blank_cell;
      if (row < b.saved_rows && column < b.saved_columns)
        cell = b.saved_cells[row * b.saved_columns + column];
      far_write_u16(text_segment, at, cell);
    }
  if (b.saved_cursor_col >= width) b.saved_cursor_col = width - 1;
  if (b.saved_cursor_row >= height) b.saved_cursor_row = height - 1;
  reset_bios_regs(&video_regs);
  video_regs.ah = 0x02;
  video_regs.dh = static_cast<u8>(b.saved_cursor_row);
  video_regs.dl = static_cast<u8>(b.saved_cursor_col);
  video_regs_call(video_interrupt);
  record_cursor();
}
