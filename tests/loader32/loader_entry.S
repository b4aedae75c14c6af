// Multiboot entry of the 32-bit test loader, and its final jump into the image's 32-bit part.

    .set MULTIBOOT_MAGIC, 0x1BADB002
    .set MULTIBOOT_FLAGS, 0x00000003          // modules page aligned, memory information
    .set CODE_SELECTOR, 0x10
    .set DATA_SELECTOR, 0x18

    .section .multiboot, "a"
    .balign 4
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .globl loader_entry
loader_entry:
    cli
    cld
    movl $loader_stack_top, %esp
    pushl %ebx                                // multiboot information
    pushl %eax                                // multiboot magic
    call loader_main
1:  hlt
    jmp 1b

// loader_enter_part32(entry, boot_params): loads a flat descriptor table with code at 0x10
// and data at 0x18, as a 32-bit boot loader must, and jumps to the entry with ESI = block.
// The other registers, the direction flag and the stack pointer get values the entry stage
// must not rely on.
    .globl loader_enter_part32
loader_enter_part32:
    movl 4(%esp), %eax
    movl 8(%esp), %esi
    lgdt loader_gdt_descriptor
    ljmp $CODE_SELECTOR, $2f
2:  movl $DATA_SELECTOR, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    movl $0xBAD0B0B0, %ebx
    movl $0xBAD0EBE0, %ebp
    movl $0xBAD0ED10, %edi
    movl $0xBAD0EC50, %ecx
    movl $0xBAD0ED50, %edx
    movl $loader_stack_top - 4, %esp
    std
    jmp *%eax

    .section .rodata
    .balign 8
loader_gdt:
    .quad 0
    .quad 0
    .quad 0x00CF9A000000FFFF                  // 0x10: flat 32-bit code
    .quad 0x00CF92000000FFFF                  // 0x18: flat 32-bit data
loader_gdt_descriptor:
    .word loader_gdt_descriptor - loader_gdt - 1
    .long loader_gdt

    .bss
    .balign 16
    .space 65536
loader_stack_top:
