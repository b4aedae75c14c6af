// The decompressor's entry on the BIOS and 32-bit roads.
#pragma once

#include "common/boot_params.h"

// The output address must be a multiple of this.
constexpr u32 output_alignment = 0x2000;
// unpacker_main refuses a heap above this address.
constexpr u32 heap_address_ceiling = 0x37FFFFFF;

// Scratch copy of boot_params for the stale-field clean-up.
extern u8 cleanup_copy[sizeof(boot_params)];

// Clears every byte of the block outside boot_params_keep_table, through cleanup_copy.
void clear_stale_fields(boot_params* block);

extern "C" {
// Called once by the 32-bit entry stage (cdecl, both arguments on the stack) with the block's
// address and the output address. Prepares the block, the console, the port table and the heap,
// records the memory-encryption request and the ACPI root pointer, checks the output address,
// unpacks the kernel and returns its entry address. Every failure halts.
u32 unpacker_main(u32 boot_params_address, u32 output);
}
