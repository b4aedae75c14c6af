// Target side of the decompressor's machine layer.
#include "decompressor/machine.h"

void machine_halt() {
  for (;;) asm volatile("hlt");
}

u8* physical_pointer(u32 address, u32) {
  u8* pointer = reinterpret_cast<u8*>(address);
  // Hide the constant from the optimiser: fixed low addresses are real memory here, not null
  // or out-of-bounds objects.
  asm("" : "+r"(pointer));
  return pointer;
}
