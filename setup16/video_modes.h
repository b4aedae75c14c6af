// Screen modes of the setup program: the mode numbers that requested_screen_mode, the menu and
// the user's entry speak, the table of the three video drivers (VGA text, VESA, plain BIOS), the
// state they share, and the search that turns a mode number into one driver's set_mode.
#pragma once

#include "setup16/setup_types.h"

// Mode numbers. The three special values and mode_keep_current are recognised on the full
// 16-bit value, before fit_display_end_flag is taken off.
constexpr u16 mode_normal_vga = 0xFFFF;    // programmed as 0x0F00
constexpr u16 mode_extended_vga = 0xFFFE;  // programmed as 0x0F01
constexpr u16 mode_ask = 0xFFFD;           // only choose_video_mode knows it
constexpr u16 mode_keep_current = 0x0F04;  // nothing is programmed
constexpr u16 fit_display_end_flag = 0x8000;
constexpr u16 vga_first_mode_id = 0x0F00;
constexpr u16 bios_first_mode_id = 0x0100;  // BIOS mode 0x00-0x7F
constexpr u16 vesa_first_mode_id = 0x0200;  // VESA mode 0x000-0x1FF

// One mode a driver offers. Lists are contiguous arrays of these.
struct __attribute__((packed)) video_mode_entry {
  u16 mode_id;
  u16 columns;  // text columns, or horizontal pixels of a VESA graphics mode
  u16 rows;     // text rows, or vertical pixels of a VESA graphics mode
  u16 depth;    // bits per pixel of a VESA graphics mode, 0 for text
};
static_assert(sizeof(video_mode_entry) == 8);
static_assert(offsetof(video_mode_entry, mode_id) == 0);
static_assert(offsetof(video_mode_entry, columns) == 2);
static_assert(offsetof(video_mode_entry, rows) == 4);
static_assert(offsetof(video_mode_entry, depth) == 6);

// An entry takes a position in the mode search when either size is nonzero; the menu shows it
// only when both are.
inline bool entry_counted(const video_mode_entry& e) { return e.columns != 0 || e.rows != 0; }
inline bool entry_shown(const video_mode_entry& e) { return e.columns != 0 && e.rows != 0; }

struct video_driver {
  const char* driver_name;                      // the menu's Type column
  int (*set_mode)(const video_mode_entry* e);   // 0 on success
  int (*probe_modes)();                         // sets mode_list, returns the entry count
  const video_mode_entry* mode_list;
  s32 mode_count;
  u32 probe_on_request;  // 0: probed at every mode choice; 1: only after "scan"
  u16 extended_first_id;  // numbers the driver programs even when its list lacks them
  u16 extended_id_count;
};

// "CGA/MDA/HGC", "EGA", "VGA", "VESA" and "BIOS" back to back; the offsets name each.
extern "C" const char video_driver_names[];
constexpr u8 name_cga = 0;
constexpr u8 name_ega = 12;
constexpr u8 name_vga = 16;
constexpr u8 name_vesa = 20;
constexpr u8 name_bios = 25;

constexpr int video_driver_count = 3;
constexpr int vga_driver_row = 0;
constexpr int vesa_driver_row = 1;
constexpr int bios_driver_row = 2;
extern "C" video_driver video_drivers[video_driver_count];

// Adapter classes (video_hw_class).
constexpr s32 adapter_cga = 0;  // CGA, MDA or Hercules
constexpr s32 adapter_ega = 1;
constexpr s32 adapter_vga = 2;

// State shared by the drivers and choose_video_mode; zeroed at setup entry.
extern "C" s32 video_hw_class;
extern "C" s32 graphics_active;   // 1 after a VESA graphics set, 0 after a VESA text set
extern "C" s32 screen_cleared;    // set by every BIOS mode switch, never cleared
extern "C" s32 forced_columns;    // text size the last VGA or VESA text set took from its entry;
extern "C" s32 forced_rows;       // 0: the BIOS data area tells
extern "C" u8 drivers_probed[2];  // by probe_on_request

// Probes, once per boot and kind, every driver whose probe_on_request equals kind.
void probe_video_drivers(int kind);
// 1 when some driver's list holds an entry with this mode_id.
int mode_id_listed(u16 id);
// 0 on success, -1 when no driver takes the number, else the driver's own failure. On success
// (other than for mode_keep_current) the canonical number goes into requested_screen_mode.
int program_video_mode(u16 mode);
// Recomputes the CRT controller's vertical display end from the character height and rows.
void fit_display_end_to_rows();

// VGA register access through the setup's port_access_table.
u8 read_indexed_reg(u16 port, u8 index);
void write_indexed_reg(u8 value, u16 port, u8 index);
// 0x3D4 when the miscellaneous output register selects colour addressing, else 0x3B4.
u16 crt_controller_port();

// VGA and CRT controller ports and registers the drivers touch.
constexpr u16 vga_attribute_port = 0x3C0;
constexpr u16 vga_attribute_read_port = 0x3C1;
constexpr u16 vga_misc_write_port = 0x3C2;
constexpr u16 vga_misc_read_port = 0x3CC;
constexpr u16 vga_graphics_port = 0x3CE;
constexpr u16 crt_colour_port = 0x3D4;
constexpr u16 crt_mono_port = 0x3B4;
constexpr u8 crt_overflow = 0x07;
constexpr u8 crt_cursor_low = 0x0F;
constexpr u8 crt_retrace_end = 0x11;
constexpr u8 crt_display_end = 0x12;
constexpr u8 crt_protect_bit = 0x80;  // in crt_retrace_end: registers 0-7 read-only

// BIOS data area (segment 0) words the video code reads.
constexpr u32 bda_columns = 0x44A;      // u16
constexpr u32 bda_rows_minus_1 = 0x484; // u8
constexpr u32 bda_char_height = 0x485;  // u16 (the mode search reads its low byte)
u16 bda_read_u16(u32 offset);
u8 bda_read_u8(u32 offset);

// The register image of the video code's BIOS calls, in and out alike: one static frame keeps
// the 16-bit code small.
constexpr u8 video_interrupt = 0x10;
struct bios_call_frame;
extern "C" bios_call_frame video_regs;
// INT vector with video_regs as prepared; the BIOS's registers come back in video_regs.
void video_regs_call(u8 vector);
// INT 10h with AX, BX and CX as given and everything else from a reset frame.
void video_bios_call(u16 ax, u16 bx, u16 cx);
