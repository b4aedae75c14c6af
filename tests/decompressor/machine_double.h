// Host double of the decompressor's machine layer (decompressor/machine.h), shared by every test
// folder that runs decompressor code: the halt throws machine_halt_exception, port writes are
// recorded, and physical memory below fake_memory_size is a zeroed fake (BIOS data area, EBDA,
// VGA text memory, BIOS read-only area and a little beyond 1 MiB). Any other address is taken
// as a host pointer, so tests may hand the code firmware tables laid out in their own buffers.
#pragma once

#include <vector>

#include "common/types.h"

struct machine_halt_exception {};

struct port_write_record {
  u16 port;
  u16 value;
  u8 width;  // 1 or 2 bytes
  bool operator==(const port_write_record&) const = default;
};

constexpr u32 fake_memory_size = 0x110000;

// The fake low memory, indexed by physical address.
u8* fake_memory();
// Writes recorded since the last reset, in order.
const std::vector<port_write_record>& port_writes();
// What port_read_byte returns for the port (0xFF unless set).
void set_port_input(u16 port, u8 value);
// Number of machine_halt calls since the last reset.
int halt_count();

// The top 64 KiB of the address space (where a PC's firmware ROM lies), for code that must read
// up to 4 GiB and not one byte further. Off until a test asks for it: a host pointer (the stack of
// a 32-bit process) may lie there too.
constexpr u32 fake_top_memory_start = 0xFFFF0000;
// Zeroes the fake top memory and routes physical addresses from fake_top_memory_start up to 4 GiB
// to it until the next reset; returns it, indexed by address - fake_top_memory_start.
u8* use_fake_top_memory();

// Zeroes the fake memory, forgets port writes and inputs, clears the halt count and turns the
// fake top memory off.
void reset_machine_double();
