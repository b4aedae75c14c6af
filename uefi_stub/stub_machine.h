// The stub's contact with the processor beyond the firmware: stopping it, and the jump into
// the kernel. The target side is stub_machine_target.cpp; host tests supply a double.
#pragma once

#include "uefi_stub/efi.h"

// Stops the processor for good (used when no firmware service may be called any more, or when
// the firmware's Exit came back).
[[noreturn]] void stub_halt_forever();

// Jumps (no call) to entry with ESI = EDI = block and EAX = e820_count; everything else stays as
// the firmware left it.
[[noreturn]] void stub_enter_kernel(u32 entry, u32 block, u32 e820_count);
