// Target side of the decompressor's machine layer.
#include "decompressor/machine.h"

u8 port_read_byte(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_write_byte(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write_word(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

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
