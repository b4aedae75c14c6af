// key=value lines on the first serial port (8250 UART at 0x3F8, 115200 8N1).
#pragma once

#include "tests/probe_kernel/probe_kernel.h"

void serial_init();
void serial_text(const char* text);
void serial_char(char c);
void serial_hex(u64 value, int digits);
void serial_decimal(u32 value);
// Bytes 0x20-0x7E as they are, "\" as "\\", anything else as \xNN, so a value stays one line.
void serial_escaped(const u8* bytes, u32 count);

// Two lowercase hex digits a byte, no separator.
void serial_hex_bytes(const u8* bytes, u32 count);

// The 4096-byte boot parameters block as 128 lines "PREFIXOOO=HEX", 32 bytes a line.
void report_block_dump(const char* prefix, const u8* block);

// One report line each: "key=0x........" (8 hex digits, 16 for the 64-bit form), "key=N".
void report_hex(const char* key, u32 value);
void report_hex64(const char* key, u64 value);
void report_decimal(const char* key, u32 value);
