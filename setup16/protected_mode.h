// The end of the setup program: interrupts and NMI off, A20 open, the coprocessor and the
// interrupt controllers quiet, null IDT, flat GDT, then protected mode and the 32-bit part.
#pragma once

#include "setup16/setup_types.h"

struct __attribute__((packed)) descriptor_table_pointer {
  u16 limit;
  u32 base;  // linear
};
static_assert(sizeof(descriptor_table_pointer) == 6);
static_assert(offsetof(descriptor_table_pointer, base) == 2);

extern "C" descriptor_table_pointer setup_gdt_descriptor;
// Five descriptors: two null, flat code 0x10, flat data 0x18, the TSS 0x20.
extern "C" const u8 setup_gdt[5 * 8];

[[noreturn]] void leave_real_mode();
