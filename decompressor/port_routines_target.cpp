// The three port routines behind both port_access_table instances, the decompressor's and the
// setup program's: one source, compiled for each stage.
#include "decompressor/machine.h"

u8 port_read_byte(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void port_write_byte(u8 value, u16 port) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write_word(u16 value, u16 port) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
