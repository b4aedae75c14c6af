// Until the video code is built in, the mode stays as the BIOS left it and the text screen is
// recorded so that the decompressor's console knows its size. Weak: the video code's
// choose_video_mode replaces it.
#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/video_entry.h"

__attribute__((weak)) void choose_video_mode() {
  display_info& display = setup_display();
  bios_call_frame in, out;

  reset_bios_regs(&in);
  in.ah = 0x03;  // cursor position and shape, page 0
  bios_call(0x10, &in, &out);
  display.cursor_col = out.dl;
  display.cursor_row = out.dh;
  if ((out.ch & 0x20) || (out.cl & 0x1F) < (out.ch & 0x1F)) display.cursor_state |= 1;

  reset_bios_regs(&in);
  in.ah = 0x0F;  // current mode and page
  bios_call(0x10, &in, &out);
  display.current_bios_mode = out.al & 0x7F;
  display.display_page = out.bh;

  display.font_height = far_read_u16(0, 0x485);
  display.text_columns = static_cast<u8>(far_read_u16(0, 0x44A));
  display.text_rows = 25;
}
