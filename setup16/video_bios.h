// The BIOS mode driver (row 2 of video_drivers): plain BIOS modes 0x00-0x7F under the numbers
// 0x0100-0x017F. Its list is built only when the user asks for a "scan", by trying every mode
// from 0x14 on and keeping those that come up as text modes.
#pragma once

#include "setup16/video_modes.h"

// Switches to BIOS mode b; 0 when the BIOS reports b afterwards. A failed switch goes back to
// current_bios_mode when the BIOS was left in a third mode.
int bios_switch_mode(u8 b);
// The BIOS row's set_mode: the mode in the low byte of mode_id.
int bios_program_mode(const video_mode_entry* e);
// The BIOS row's probe_modes; returns the entry count and ends in the mode it started from.
int bios_list_modes();
