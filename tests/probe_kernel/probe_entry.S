// First instructions of the probe kernel. The boot image jumps here with paging off, at the
// physical address it placed the kernel, so everything is reached relative to the running code.
// Registers are recorded before anything changes them; the C++ side (probe_report.cpp, see
// probe_entry_state in probe_kernel.h) reports them.

    .section .text.entry, "ax"
    .globl probe_entry
    .hidden probe_entry
    .type probe_entry, @function
probe_entry:
    pushal                          // EAX ECX EDX EBX ESP EBP ESI EDI, ESP as it was on entry
    pushfl
    call 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebx

    // Nine dwords from the stack: EFLAGS, then the pushal image from EDI up to EAX.
    movl %esp, %esi
    leal probe_entry_state@GOTOFF(%ebx), %edi
    movl $9, %ecx
    cld
    rep movsl

    leal probe_entry_state@GOTOFF(%ebx), %edi
    xorl %eax, %eax
    movw %cs, %ax
    movl %eax, 36(%edi)
    movw %ds, %ax
    movl %eax, 40(%edi)
    movw %es, %ax
    movl %eax, 44(%edi)
    movw %fs, %ax
    movl %eax, 48(%edi)
    movw %gs, %ax
    movl %eax, 52(%edi)
    movw %ss, %ax
    movl %eax, 56(%edi)
    movl %cr0, %eax
    movl %eax, 60(%edi)
    // The state only the boot image's assembly sets: task and LDT registers, both descriptor
    // table registers (limit then base, stored 2 bytes into their slots so the bases are
    // aligned) and the interrupt controllers' masks.
    xorl %eax, %eax
    str %ax
    movl %eax, 64(%edi)
    sldt %ax
    movl %eax, 68(%edi)
    sgdt 74(%edi)
    sidt 82(%edi)
    xorl %eax, %eax
    inb $0x21, %al
    movl %eax, 88(%edi)
    inb $0xA1, %al
    movl %eax, 92(%edi)

    // The loader does not clear the zero-initialised data, and it may cover the stack we
    // were given: the values are saved, so clear it and move to our own stack inside it.
    leal probe_bss_start@GOTOFF(%ebx), %edi
    leal probe_bss_end@GOTOFF(%ebx), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    xorl %eax, %eax
    rep stosl
    leal probe_stack_top@GOTOFF(%ebx), %esp

    call probe_main
2:  cli
    hlt
    jmp 2b
    .size probe_entry, . - probe_entry

    .section .data
    .globl probe_entry_state
    .hidden probe_entry_state
    .balign 4
probe_entry_state:
    .space 96

    .section .bss
    .balign 16
    .space 16384
    .globl probe_stack_top
    .hidden probe_stack_top
probe_stack_top:

    // Identifies the file as the probe; only there so that the kernel carries a note segment.
    .section .note.probe, "a"
    .balign 4
    .long 6                         // name size, with the NUL
    .long 4                         // descriptor size
    .long 1                         // type
    .asciz "Orvex"
    .balign 4
    .long 0x0b0b0b0b
