// The VGA text-mode driver (row 0 of video_drivers): tells CGA/MDA/HGC, EGA and VGA apart and
// reaches 25 to 60 rows of 80 columns from the BIOS base text mode with fonts, scan-line counts
// and, for the 480-line modes, the CRT controller's vertical timing.
#pragma once

#include "setup16/video_modes.h"

// The fixed lists of the three adapter classes, back to back in one read-only array.
struct vga_text_mode_lists {
  video_mode_entry cga_text_modes[1];
  video_mode_entry ega_text_modes[2];
  video_mode_entry vga_text_modes[7];
};
extern "C" const vga_text_mode_lists vga_mode_lists;

// Indexed by video_hw_class: where the class's list starts in vga_mode_lists (in entries), how
// many entries it has, and its name's offset in video_driver_names.
struct adapter_class {
  u8 first_entry;
  u8 mode_count;
  u8 name_offset;
};
extern "C" const adapter_class adapter_class_table[3];

// What vga_program_mode does after the base mode, by mode_id - 0x0F00, carried out in the bit
// order below (the order every row of the table needs).
constexpr u8 vga_step_350_lines = 0x01;
constexpr u8 vga_step_mode3_again = 0x02;
constexpr u8 vga_step_480_lines = 0x04;
constexpr u8 vga_step_font_8x8 = 0x08;
constexpr u8 vga_step_font_8x14 = 0x10;
constexpr u8 vga_step_last_line_480 = 0x20;
constexpr u8 vga_step_last_line_476 = 0x40;
extern "C" const u8 vga_mode_steps[8];

// The VGA row's probe_modes: sets video_hw_class, the row's list and name, ega_config_word and,
// on a VGA, display_type; returns the class's entry count.
int vga_classify_adapter();
// The VGA row's set_mode; always 0.
int vga_program_mode(const video_mode_entry* e);
void vga_load_8x8_font();
void vga_load_8x14_font();
void vga_480_line_timing();
void vga_last_visible_line(u16 lines);
