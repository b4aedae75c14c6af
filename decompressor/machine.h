// The decompressor's machine layer: everything that touches the machine goes through here.
// The target side (machine_target.cpp) is inline asm and plain flat addresses; host tests link
// a double (tests/decompressor/machine_double.*) whose halt throws and whose physical memory is
// a fake low megabyte.
#pragma once

#include "common/types.h"

// The three plain port routines. Writers take the value first and the port second, the order
// of port_access_table's slots.
u8 port_read_byte(u16 port);
void port_write_byte(u8 value, u16 port);
void port_write_word(u16 value, u16 port);

// HLT for ever, without touching the interrupt flag: interrupts are already off on the roads
// that print, and an interrupt that wakes the processor only leads to the next HLT.
[[noreturn]] void machine_halt();

// A pointer through which the code reads or writes `size` bytes of physical memory from
// `address` (paging is off, so on the target this is the address itself). Used for fixed
// addresses the decompressor does not own: the BIOS data area, the EBDA, the BIOS read-only
// area, firmware tables, VGA text memory, the command line.
u8* physical_pointer(u32 address, u32 size);

// Slots in this order, shared with the setup program's instance.
struct port_access_routines {
  u8 (*read_byte)(u16 port);
  void (*write_byte)(u8 value, u16 port);
  void (*write_word)(u16 value, u16 port);
};
static_assert(sizeof(port_access_routines) == 3 * sizeof(void*));

// The decompressor's instance; unpacker_main fills it at run time (no addresses in initialised
// data: the 32-bit part has no load-time relocations).
extern port_access_routines port_access_table;
