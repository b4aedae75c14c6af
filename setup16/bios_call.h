// The setup program's one way into the BIOS: a software interrupt run with every register taken
// from a bios_call_frame and every register the BIOS left returned in another.
//
//   bios_call_frame in;
//   reset_bios_regs(&in);
//   in.eax = 0xE820; ...
//   bios_call(0x15, &in, &out);
//   if (out.eflags & carry_flag) ...
//
// The target side is assembly (bios_call_target.cpp); host tests link a scripted BIOS instead
// (tests/setup_fake/).
#pragma once

#include "setup16/setup_types.h"

// The register image in the order PUSHAD, the segment pushes and PUSHFD leave it on the stack.
// Byte and word registers overlay their 32-bit fields little-endian (AL is byte 28, AH byte 29).
struct __attribute__((packed)) bios_call_frame {
  union { u32 edi; u16 di; };
  union { u32 esi; u16 si; };
  union { u32 ebp; u16 bp; };
  u32 esp;  // ignored on input; on output the stack pointer at the moment of capture
  union { u32 ebx; u16 bx; struct __attribute__((packed)) { u8 bl, bh; }; };
  union { u32 edx; u16 dx; struct __attribute__((packed)) { u8 dl, dh; }; };
  union { u32 ecx; u16 cx; struct __attribute__((packed)) { u8 cl, ch; }; };
  union { u32 eax; u16 ax; struct __attribute__((packed)) { u8 al, ah; }; };
  u16 gs;
  u16 fs;
  u16 es;
  u16 ds;
  u32 eflags;
};
static_assert(sizeof(bios_call_frame) == 44);
static_assert(offsetof(bios_call_frame, edi) == 0);
static_assert(offsetof(bios_call_frame, di) == 0);
static_assert(offsetof(bios_call_frame, esi) == 4);
static_assert(offsetof(bios_call_frame, ebp) == 8);
static_assert(offsetof(bios_call_frame, esp) == 12);
static_assert(offsetof(bios_call_frame, ebx) == 16);
static_assert(offsetof(bios_call_frame, bl) == 16);
static_assert(offsetof(bios_call_frame, bh) == 17);
static_assert(offsetof(bios_call_frame, edx) == 20);
static_assert(offsetof(bios_call_frame, dl) == 20);
static_assert(offsetof(bios_call_frame, dh) == 21);
static_assert(offsetof(bios_call_frame, ecx) == 24);
static_assert(offsetof(bios_call_frame, cl) == 24);
static_assert(offsetof(bios_call_frame, ch) == 25);
static_assert(offsetof(bios_call_frame, eax) == 28);
static_assert(offsetof(bios_call_frame, al) == 28);
static_assert(offsetof(bios_call_frame, ah) == 29);
static_assert(offsetof(bios_call_frame, gs) == 32);
static_assert(offsetof(bios_call_frame, fs) == 34);
static_assert(offsetof(bios_call_frame, es) == 36);
static_assert(offsetof(bios_call_frame, ds) == 38);
static_assert(offsetof(bios_call_frame, eflags) == 40);

// EFLAGS bits the setup program names.
constexpr u32 carry_flag = 0x0001;
constexpr u32 zero_flag = 0x0040;
constexpr u32 interrupt_flag = 0x0200;
constexpr u32 direction_flag = 0x0400;
constexpr u32 alignment_check_flag = 0x40000;  // writable from the i486 on
constexpr u32 cpuid_id_flag = 0x200000;        // writable when the processor has CPUID

// Runs INT vector with the registers of in; when out is given it receives every register the
// BIOS left. Interrupts stay as in's EFLAGS says (off after reset_bios_regs) unless the service
// enables them itself.
extern "C" void bios_call(u8 vector, const bios_call_frame* in, bios_call_frame* out);

// General registers zero, DS and ES the current DS, FS and GS the current ones, EFLAGS = carry
// only: a service that leaves carry alone therefore looks failed to every caller testing it.
void reset_bios_regs(bios_call_frame* frame);
