// The setup program's contract with the machine: ports, segment registers and far memory,
// processor probes, descriptor tables and the final jump. Everything else in setup16/ is plain
// logic on top of this header. The target side is inline assembly (setup_machine_target.cpp and
// bios_call_target.cpp); host tests link the doubles of tests/setup_fake/.
#pragma once

#include "setup16/setup_types.h"

// Port routines and the port_access_table record: the decompressor's declarations, shared (same
// routines, same slots). Every port access of the setup program goes through its own instance
// of port_access_table (in its zeroed data), whose slots setup_main fills first; the writers
// take the value first, the port second.
#include "decompressor/machine.h"

// The last byte real mode reaches: a command line above it cannot be read from the setup program.
constexpr u32 real_mode_limit = 0xFFFFF;

// The PAUSE instruction (a spin-wait hint; it changes nothing).
void cpu_pause();

// The setup segment S (DS = ES = SS = S). Data of the program is addressed by offsets equal to
// file offsets; these two convert between such an offset and a pointer the C++ code can use (on
// the target they are the identity; host doubles map the segment into a simulated memory).
void* segment_pointer(u32 offset);
u32 segment_offset(const void* pointer);

u16 current_cs();
u16 current_ds();
u16 current_fs();
u16 current_gs();
void set_fs(u16 segment);
void set_gs(u16 segment);
// The stack pointer as an offset in S (its upper half is zero in the setup program).
u32 current_stack_pointer();

// Memory at segment:offset (offset below 0x10000 on the target), for the BIOS data area
// (segment 0), text memory, the command line and the A20 test's wrap-around probe.
u8 far_read_u8(u16 segment, u32 offset);
u16 far_read_u16(u16 segment, u32 offset);
u32 far_read_u32(u16 segment, u32 offset);
void far_write_u8(u16 segment, u32 offset, u8 value);
void far_write_u16(u16 segment, u32 offset, u16 value);
void far_write_u32(u16 segment, u32 offset, u32 value);

// Processor probes and model-specific registers.
struct cpuid_result {
  u32 eax, ebx, ecx, edx;
};
// True when any bit of mask in EFLAGS can be changed (the AC flag from the i486 on, the ID flag
// with CPUID). EFLAGS is restored afterwards.
bool eflags_bit_writable(u32 mask);
cpuid_result cpuid_query(u32 leaf, u32 subleaf);
u64 read_msr(u32 index);
void write_msr(u32 index, u64 value);
u32 read_cr0();
void write_cr0(u32 value);
// FNINIT, then FNSTSW into *status and FNSTCW into *control. Without an FPU nothing is stored,
// so the caller presets both slots.
void fpu_init_and_store(u16* status, u16* control);

// HLT for ever without touching the interrupt flag.
[[noreturn]] void halt_forever();
void disable_interrupts();
// A 16-bit far call to segment:offset (segment in the high half), which returns with RETF.
void far_call(u32 segment_and_offset);
// LIDT / LGDT from a 6-byte descriptor (u16 limit, u32 linear base) in the setup segment.
void load_idt(const void* descriptor);
void load_gdt(const void* descriptor);

// Sets PE and far-jumps to the 32-bit tail, which loads the flat data selectors, makes the stack
// linear, loads the task register and a null LDT, clears ECX, EDX, EBX, EBP and EDI and jumps to
// entry with ESI = boot_params_linear.
extern "C" [[noreturn]] void jump_to_32bit(u32 entry, u32 boot_params_linear);

// Fills port_access_table with the three plain port routines (the first step of setup_main).
void fill_port_access_table();
// An I/O delay: a write of 0 to port 0x80 through port_access_table.
void port_pause();
