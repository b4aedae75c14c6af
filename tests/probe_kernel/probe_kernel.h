// The probe kernel: a small kernel that reports on the first serial port what the boot image
// handed it, for the emulator scenarios (tests/emu/harness.py parses the report).
#pragma once

#include "common/types.h"

// Written by probe_entry.S in this order; the offsets are those the assembly stores at.
struct probe_entry_registers {
  u32 eflags, edi, esi, ebp, esp, ebx, edx, ecx, eax;
  u32 cs, ds, es, fs, gs, ss;
  u32 cr0;
  u32 tr, ldtr;
  u16 gdtr_unused, gdtr_limit;
  u32 gdtr_base;
  u16 idtr_unused, idtr_limit;
  u32 idtr_base;
  u32 pic_master_mask, pic_slave_mask;
};
static_assert(sizeof(probe_entry_registers) == 96);
static_assert(offsetof(probe_entry_registers, eax) == 32);
static_assert(offsetof(probe_entry_registers, cs) == 36);
static_assert(offsetof(probe_entry_registers, ss) == 56);
static_assert(offsetof(probe_entry_registers, cr0) == 60);
static_assert(offsetof(probe_entry_registers, tr) == 64);
static_assert(offsetof(probe_entry_registers, ldtr) == 68);
static_assert(offsetof(probe_entry_registers, gdtr_limit) == 74);
static_assert(offsetof(probe_entry_registers, idtr_limit) == 82);
static_assert(offsetof(probe_entry_registers, pic_master_mask) == 88);
static_assert(offsetof(probe_entry_registers, pic_slave_mask) == 92);

// Hidden, so the compiler reaches them PC-relatively instead of through absolute GOT words.
#pragma GCC visibility push(hidden)
extern "C" {
extern probe_entry_registers probe_entry_state;
void probe_entry();
void probe_main();
// Linker-script and padding symbols (probe_kernel.ld, the generated padding file).
extern char probe_kernel_start[];
extern char probe_padding_code[];
extern char probe_padding_data[];
extern const u32 probe_padding_word_count;
extern const u32 probe_padding_word_stride;
extern u32 probe_padding_words[];
}
#pragma GCC visibility pop

inline void port_out8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline void port_out32(u16 port, u32 value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 port_in8(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// The emulator's exit device: QEMU ends with status (value << 1) | 1.
constexpr u16 debug_exit_port = 0xF4;
constexpr u32 debug_exit_pass = 0x10;  // QEMU exit status 33
constexpr u32 debug_exit_fail = 0x11;  // QEMU exit status 35
