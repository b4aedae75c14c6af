// The A20 gate: tested by writing below 1 MiB and reading the same place 1 MiB higher, opened by
// the BIOS, the keyboard controller or port 0x92, whichever works first.
#pragma once

#include "setup16/setup_types.h"

// 0 when the i8042's input and output buffers are empty, -1 when it does not answer.
int drain_keyboard_controller();
// Nonzero when A20 is open; 0 when each of the loops saw the wrap-around. The probed word at
// 0000:0200 is put back.
u32 a20_gate_is_open(u32 loops);
// 0 when the gate is open, -1 after 255 attempts without success.
int open_a20_gate();
