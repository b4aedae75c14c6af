// The choice of the screen mode the kernel starts in: the loader's requested_screen_mode, or the
// user's answer to a 30-second prompt and a menu of every mode the drivers offer; the text screen
// is saved before and put back after a switch, so earlier messages survive it.
#pragma once

#include "setup16/setup_types.h"

// Keyboard and clock (INT 16h, INT 1Ah).
constexpr u8 key_enter = 0x0D;
constexpr u8 key_space = 0x20;
constexpr u8 key_backspace = 0x08;
int key_waiting();
u8 rtc_seconds();  // BCD, carry not examined
u8 read_key();
void discard_keys();
// The first key pressed, or 0 after 30 changes of the clock's seconds byte.
u8 read_key_timed();

// The saved text screen, in the setup's zeroed data.
struct screen_backup_state {
  s32 saved_columns;
  s32 saved_rows;
  s32 saved_cursor_col;
  s32 saved_cursor_row;
  u16* saved_cells;  // in the setup heap; null when no copy was made
};
extern "C" screen_backup_state screen_backup;
// Real-mode segment of text memory: 0xB000 for BIOS mode 7, else 0xB800.
extern "C" u16 text_segment;

// display_info's cursor, then its text-mode fields from the BIOS and its data area.
void record_cursor();
void record_text_mode();
void snapshot_text_screen();
void put_back_text_screen();

// The folded value of the entry "scan".
constexpr u32 entry_value_scan = 0x1CCB7;
extern "C" const char menu_heading[];
extern "C" const char menu_size_format[];
// Shows the menu and takes an entry: a mode number, or -1 for "scan".
s32 interactive_mode_choice();

// Sets the screen mode the kernel starts in: the one the loader asked for, or one the user
// picks from the menu when the loader says "ask" or names a mode no driver has; then records the
// screen it leaves in display_info.
void choose_video_mode();
