#include "setup16/video_choice.h"

#include "setup16/setup_console.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "setup16/setup_sections.h"
#include "setup16/video_modes.h"
#include "setup16/video_vesa.h"

// Menu texts live with the other video tables behind version_text.
SETUP_VIDEO_RODATA const char menu_heading[] = "Mode: Resolution:  Type: ";
SETUP_VIDEO_RODATA const char menu_size_format[] = "%dx%d";  // its tail is "%d"

namespace {

constexpr int entry_capacity = 4;

// The label after label: '0'-'9', then 'a'-'z', then blanks for every later entry.
char next_label(char label) {
  if (label == '9') return 'a';
  if (label == 'z' || label == ' ') return ' ';
  return static_cast<char>(label + 1);
}

void show_mode_menu() {
  s32 total = 0;
  for (const video_driver& d : video_drivers) total += d.mode_count;
  int per_line = total > 19 ? 3 : 1;
  for (int i = 0; i < per_line; i++) teletype_write_string(menu_heading);
  teletype_write_string("\n");

  char label = '0';
  int column = 0;
  for (const video_driver& d : video_drivers) {
    for (s32 i = 0; i < d.mode_count; i++) {
      const video_mode_entry& e = d.mode_list[i];
      if (!entry_shown(e)) continue;
      u32 shown = e.mode_id ? e.mode_id : ((static_cast<u32>(e.rows) << 8) + e.columns) & 0xFFFF;
      char size[24];
      // "%d" leaves the depth argument unused.
      format_unbounded(size, e.depth ? menu_size_format : menu_size_format + 3, e.rows, e.depth);
      print_formatted("%c %03X %4dx%-7s %-6s", label, shown, e.columns, size, d.driver_name);
      if (++column == per_line) {
        teletype_write_string("\n");
        column = 0;
      }
      label = next_label(label);
    }
  }
  if (column) teletype_write_string("\n");
}

// A digit folds to 0-9, a letter of either case to 10-35; anything else gives -1.
int fold_digit(u8 k) {
  if (k >= '0' && k <= '9') return k - '0';
  u8 lower = k | 0x20;
  if (lower >= 'a' && lower <= 'z') return lower - 'a' + 10;
  return -1;
}

}  // namespace

s32 interactive_mode_choice() {
  show_mode_menu();
  teletype_write_string("Enter a video mode or \"scan\" to scan for additional modes: ");
  u8 digits[entry_capacity];
  int count = 0;
  for (;;) {
    u8 k = read_key();
    if (k == key_enter) break;
    int digit = fold_digit(k);
    if (k == key_backspace) {
      if (count > 0) {
        teletype_write_string("\b \b");
        count--;
      }
    } else if (digit >= 0 && count < entry_capacity) {
      digits[count++] = static_cast<u8>(digit);
      teletype_write_char(static_cast<char>(k));
    }
  }
  teletype_write_char('\n');
  if (count == 0) return mode_keep_current;
  u32 v = 0;
  // Letters beyond 'f' are not refused: they are larger digits, which is how "scan" is told.
  for (int i = 0; i < count; i++) v = v * 16 + digits[i];
  if (v == entry_value_scan) return -1;
  return v & 0xFFFF;
}

void choose_video_mode() {
  u16 mode = setup_header().requested_screen_mode;
  setup_heap_reset();
  // Made before the adapter probe, so it counts 25 rows and no forced size applies.
  if (!graphics_active) record_text_mode();
  snapshot_text_screen();
  probe_video_drivers(0);

  bool ask = mode == mode_ask;
  for (;;) {
    if (ask) {
      teletype_write_string(
          "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
      discard_keys();
      u8 k;
      for (;;) {
        k = read_key_timed();
        if (k == 0 || k == key_space || k == key_enter) break;
        teletype_write_char(0x07);
      }
      if (k == key_enter) {
        s32 choice;
        while ((choice = interactive_mode_choice()) < 0) probe_video_drivers(1);
        mode = static_cast<u16>(choice);
      } else {
        mode = mode_keep_current;
      }
    }
    if (program_video_mode(mode) == 0) break;
    print_formatted("Undefined video mode number: %x\n", mode);
    ask = true;
  }
  // The kernel receives the number as requested, not the canonical one just stored.
  setup_header().requested_screen_mode = mode;
  vbe_edid_hook();
  if (!graphics_active) record_text_mode();
  if (screen_cleared && !graphics_active && screen_backup.saved_cells) put_back_text_screen();
}
