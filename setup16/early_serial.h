// The early serial console: "earlyprintk" or a "console" naming a UART on the command line
// makes the setup program mirror its output to an 8250-style port.
#pragma once

#include "setup16/setup_types.h"

// I/O base of the console port, 0 = no serial output. Zeroed data; set only by
// program_serial_port.
extern "C" u32 early_serial_port;

// Reads the command line of the setup's boot_params once and programs the port it names.
void configure_early_console();

// 8N1, no interrupts, FIFOs off, DTR and RTS, divisor 115200 / rate; then early_serial_port =
// base.
void program_serial_port(u32 base, s32 rate);
