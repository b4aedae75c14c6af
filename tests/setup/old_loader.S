# A boot sector that starts the image the way an old boot loader would, for the emulator
# scenario of the BIOS road: setup program at 0x1000:0000, 32-bit part moved to 1 MiB, the
# command line handed over by the old protocol's two words, no heap granted, and the setup
# entered with SS different from DS (and CS different from the setup segment), or with a
# stack of the scenario's choosing.
#
# Disk layout: this sector, then the image from LBA 1. The scenario may patch the parameter
# block at offset 0x1F0 (see there) before it writes the disk.
    .code16
    .text
    .globl _start
_start:
    cli
    xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movw    $0x7C00, %sp
    sti
    movb    %dl, drive

    # The setup program: 32 sectors from LBA 1.
    movw    $32, count
    movw    $0x1000, buffer_segment
    movl    $1, lba
    call    read_sectors

    # The 32-bit part: part32_paragraphs x 16 bytes from LBA 33, through a low buffer.
    pushw   %ds
    movw    $0x1000, %ax
    movw    %ax, %ds
    movl    0x1F4, %eax
    popw    %ds
    addl    $31, %eax
    shrl    $5, %eax                    # sectors
    cmpl    $127, %eax
    ja      fail                        # one read and one 64 KiB move must do
    movw    %ax, count
    movw    %ax, words
    shlw    $8, words                   # 256 words a sector
    movw    $0x2000, buffer_segment
    movl    $33, lba
    call    read_sectors

    # INT 15h AH=87h: move CX words from 0x20000 to 0x100000.
    movw    $move_gdt, %si
    movb    $0x87, %ah
    movw    words, %cx
    int     $0x15
    jc      fail

    # The header as an old loader leaves it: only the type of loader and the old protocol's
    # words; the command line lies in the setup segment below legacy_cmdline_limit.
    movw    $0x1000, %ax
    movw    %ax, %es
    movb    $0xFF, %es:0x210
    movb    handoff_flags, %al
    movb    %al, %es:0x211
    movw    heap_ceiling, %ax
    movw    %ax, %es:0x224
    movw    $0xA33F, %es:0x20
    movw    line_offset, %di
    movw    %di, %es:0x22
    movw    line_segment, %ax
    movw    %ax, %es
    movw    $command_line, %si
    cld
1:  lodsb
    stosb
    testb   %al, %al
    jnz     1b

    # Optional: a loader hook in place of the setup's own CLI (it marks the command line so
    # that the kernel sees it ran), and the A20 gate shut through port 0x92.
    movw    $0x1000, %ax
    movw    %ax, %es
    cmpb    $0, use_hook
    je      3f
    movw    $irq_hook, %es:0x208
    movw    $0, %es:0x20A
3:  cmpb    $0, a20_off
    je      4f
    inb     $0x92, %al
    andb    $~0x03, %al
    outb    %al, $0x92
4:

    # SS other than DS makes the setup program pick its own stack; SS = DS makes it keep SP.
    # The upper half of ESP is junk that the setup program must not keep. No interrupt may
    # use a stack the scenario chose.
    movw    $0x1000, %ax
    movw    %ax, %ds
    movw    %ax, %es
    cli
    movw    %cs:entry_ss, %ss
    movl    $0x5AA50000, %esp
    movw    %cs:entry_sp, %sp
    ljmp    $0x1020, $0

irq_hook:
    pushw   %ds
    pushw   %bx
    movw    %cs:line_segment, %ds
    movw    %cs:line_offset, %bx
    movb    $'R', (%bx)
    popw    %bx
    popw    %ds
    cli
    lretw

read_sectors:
    movw    $dap, %si
    movb    $0x42, %ah
    movb    drive, %dl
    int     $0x13
    jc      fail
    ret

fail:
    movw    $0x0E46, %ax                # 'F'
    movw    $0x0007, %bx
    int     $0x10
2:  hlt
    jmp     2b

drive:  .byte 0
words:  .word 0
    .balign 4
dap:    .byte 16, 0
count:  .word 0
        .word 0                         # buffer offset
buffer_segment: .word 0
lba:    .long 0, 0

    .balign 8
move_gdt:
    .quad 0, 0
    .word 0xFFFF, 0x0000                # source: 0x020000
    .byte 0x02, 0x93, 0, 0
    .word 0xFFFF, 0x0000                # destination: 0x100000
    .byte 0x10, 0x93, 0, 0
    .quad 0, 0

command_line:
    .asciz "root=/dev/old quiet"

    # Parameters: handoff_flags, setup_heap_ceiling, where the command line goes (the offset
    # is also the old protocol's word; the segment must be the one the setup derives), whether
    # to install irq_hook, whether to shut the A20 gate, SS and SP at the setup's entry.
    .org 0x1F0
handoff_flags:  .byte 0x01
heap_ceiling:   .word 0x5120
line_offset:    .word 0x6000
line_segment:   .word 0x1000
use_hook:       .byte 0
a20_off:        .byte 0
entry_ss:       .word 0
entry_sp:       .word 0x7C00

    .org 510
    .word 0xAA55
