// The machine layer of setup_machine.h on the target: real mode, DS = ES = SS = S, offsets
// below 0x10000 and the upper half of ESP zero.
#include "setup16/setup_machine.h"

void cpu_pause() { asm volatile("rep; nop"); }

void* segment_pointer(u32 offset) { return reinterpret_cast<void*>(offset); }
u32 segment_offset(const void* pointer) { return reinterpret_cast<u32>(pointer); }

u16 current_cs() {
  u16 s;
  asm volatile("movw %%cs, %0" : "=rm"(s));
  return s;
}
u16 current_ds() {
  u16 s;
  asm volatile("movw %%ds, %0" : "=rm"(s));
  return s;
}
u16 current_fs() {
  u16 s;
  asm volatile("movw %%fs, %0" : "=rm"(s));
  return s;
}
u16 current_gs() {
  u16 s;
  asm volatile("movw %%gs, %0" : "=rm"(s));
  return s;
}
void set_fs(u16 segment) { asm volatile("movw %0, %%fs" : : "rm"(segment)); }
void set_gs(u16 segment) { asm volatile("movw %0, %%gs" : : "rm"(segment)); }
u32 current_stack_pointer() {
  u32 sp;
  asm volatile("movl %%esp, %0" : "=r"(sp));
  return sp;
}

// Far accesses borrow GS and put it back, so a caller's FS or GS setting survives them.
u8 far_read_u8(u16 segment, u32 offset) {
  u8 v;
  asm volatile("pushw %%gs; movw %w1, %%gs; movb %%gs:(%2), %0; popw %%gs"
               : "=q"(v) : "r"(segment), "r"(offset) : "memory");
  return v;
}
u16 far_read_u16(u16 segment, u32 offset) {
  u16 v;
  asm volatile("pushw %%gs; movw %w1, %%gs; movw %%gs:(%2), %0; popw %%gs"
               : "=r"(v) : "r"(segment), "r"(offset) : "memory");
  return v;
}
u32 far_read_u32(u16 segment, u32 offset) {
  u32 v;
  asm volatile("pushw %%gs; movw %w1, %%gs; movl %%gs:(%2), %0; popw %%gs"
               : "=r"(v) : "r"(segment), "r"(offset) : "memory");
  return v;
}
void far_write_u8(u16 segment, u32 offset, u8 value) {
  asm volatile("pushw %%gs; movw %w0, %%gs; movb %2, %%gs:(%1); popw %%gs"
               : : "r"(segment), "r"(offset), "q"(value) : "memory");
}
void far_write_u16(u16 segment, u32 offset, u16 value) {
  asm volatile("pushw %%gs; movw %w0, %%gs; movw %2, %%gs:(%1); popw %%gs"
               : : "r"(segment), "r"(offset), "r"(value) : "memory");
}
void far_write_u32(u16 segment, u32 offset, u32 value) {
  asm volatile("pushw %%gs; movw %w0, %%gs; movl %2, %%gs:(%1); popw %%gs"
               : : "r"(segment), "r"(offset), "r"(value) : "memory");
}

bool eflags_bit_writable(u32 mask) {
  u32 saved, changed;
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl %2, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl"
      : "=&r"(saved), "=&r"(changed)
      : "ri"(mask));
  return ((saved ^ changed) & mask) != 0;
}

cpuid_result cpuid_query(u32 leaf, u32 subleaf) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
  return r;
}

u64 read_msr(u32 index) {
  u32 low, high;
  asm volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<u64>(high) << 32) | low;
}
void write_msr(u32 index, u64 value) {
  asm volatile("wrmsr" : : "c"(index), "a"(static_cast<u32>(value)), "d"(static_cast<u32>(value >> 32)));
}

u32 read_cr0() {
  u32 v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
void write_cr0(u32 value) { asm volatile("movl %0, %%cr0" : : "r"(value)); }

void fpu_init_and_store(u16* status, u16* control) {
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control));
}

void halt_forever() {
  for (;;) asm volatile("hlt");
}
void disable_interrupts() { asm volatile("cli" : : : "memory"); }

void far_call(u32 segment_and_offset) {
  // The hook returns with a 16-bit RETF; registers are the hook's to use.
  asm volatile("lcallw *%0" : : "m"(segment_and_offset) : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
}

void load_idt(const void* descriptor) { asm volatile("lidtl (%0)" : : "r"(descriptor) : "memory"); }
void load_gdt(const void* descriptor) { asm volatile("lgdtl (%0)" : : "r"(descriptor) : "memory"); }

// jump_to_32bit and protected_mode_tail. The far jump is assembled with the tail's offset in
// the setup segment; adding CS x 16 at run time makes it the linear address protected mode
// needs, and the short jump after the write makes the processor fetch the patched bytes.
asm(R"(
    .text
    .code16
    .globl jump_to_32bit
jump_to_32bit:
    movl    %edx, %esi                  # boot_params, linear (-mregparm=3: entry is in EAX)
    xorl    %ebx, %ebx
    movw    %cs, %bx
    shll    $4, %ebx
    addl    %ebx, .Lpm_jump_target
    jmp     .Lpatched
.Lpatched:
    movw    $0x18, %cx
    movw    $0x20, %di
    movl    %cr0, %edx
    orb     $1, %dl                     # PE
    movl    %edx, %cr0
    .byte   0x66, 0xEA                  # 32-bit far jump to 0x10:protected_mode_tail
.Lpm_jump_target:
    .long   protected_mode_tail
    .word   0x10

    .code32
    .globl protected_mode_tail
protected_mode_tail:
    movl    %ecx, %ds
    movl    %ecx, %es
    movl    %ecx, %fs
    movl    %ecx, %gs
    movl    %ecx, %ss
    addl    %ebx, %esp
    ltr     %di
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %ebx, %ebx
    xorl    %ebp, %ebp
    xorl    %edi, %edi
    lldt    %cx
    jmpl    *%eax
    .code16gcc
)");
