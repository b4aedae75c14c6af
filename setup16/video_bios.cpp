/*
 * Sets plain BIOS modes and builds the list of usable text modes by switching to each candidate
 * and inspecting the result. The list grows in place on the setup heap, and both ways of setting a
 * mode share one routine that asks the BIOS which mode it is really in.
 */
#include "setup16/video_bios.h"

#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "setup16/setup_machine.h"

namespace {

constexpr u8 attribute_mode_control = 0x10;  // bit 0: graphics
constexpr u8 graphics_miscellaneous = 0x06;  // bit 0: graphics
constexpr u16 bios_probe_first = 0x0114;
constexpr u16 bios_probe_last = 0x017F;

}  // namespace

// Bit 7 of the reported mode is masked off, so b must be below 0x80 to match. The screen counts as
// cleared even when the switch fails.
int bios_switch_mode(u8 b) {
  video_bios_call(b, 0, 0);
  video_bios_call(0x0F00, 0, 0);
  u8 reported = video_regs.al & 0x7F;
  screen_cleared = 1;
  if (reported == b) return 0;
  u8 start = setup_display().current_bios_mode;
  if (reported != start) video_bios_call(start, 0, 0);
  return -1;
}

int bios_program_mode(const video_mode_entry* e) {
  return bios_switch_mode(static_cast<u8>(e->mode_id));
}

int bios_list_modes() {
  if (video_hw_class != adapter_ega && video_hw_class != adapter_vga) return 0;
  u8 start = setup_display().current_bios_mode;
  u16 port = crt_controller_port();
  // Taking 0 bytes only aligns the cursor and yields the list's address; later entries follow it
  // without gaps as long as nothing else takes heap space during the scan.
  video_mode_entry* list = static_cast<video_mode_entry*>(setup_heap_take(0));
  video_drivers[bios_driver_row].mode_list = list;
  int count = 0;
  for (u16 id = bios_probe_first; id <= bios_probe_last; id++) {
    if (setup_heap_free() <= 7) break;
    if (mode_id_listed(id)) continue;
    if (bios_switch_mode(static_cast<u8>(id))) continue;
    port_access_table.write_byte(attribute_mode_control, vga_attribute_port);
    if (port_access_table.read_byte(vga_attribute_read_port) & 1) continue;
    if (read_indexed_reg(vga_graphics_port, graphics_miscellaneous) & 1) continue;
    // A text mode that came up cleanly has its cursor at the top left.
    if (read_indexed_reg(port, crt_cursor_low) != 0) continue;
    // Space is taken only after all tests, so rejected modes use none.
    video_mode_entry* e = static_cast<video_mode_entry*>(setup_heap_take(sizeof(video_mode_entry)));
    e->mode_id = id;
    e->columns = bda_read_u16(bda_columns);
    e->rows = static_cast<u16>(bda_read_u8(bda_rows_minus_1) + 1);
    e->depth = 0;
    count++;
  }
  bios_switch_mode(start);
  return count;
}
