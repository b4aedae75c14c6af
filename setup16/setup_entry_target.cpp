// The first instructions of the setup program (setup offset 0x26C, where the EB 6A at 0x200
// jumps). Assembly because there is no usable stack yet; it calls setup_main (setup_main.h).
#include "setup16/setup_main.h"
#include "setup16/setup_sections.h"

extern "C" {
// setup_entry compares this word with a literal of its own, so a new setup_signature_value needs
// the same change in the assembly below; otherwise every start ends in the error text and a halt.
SETUP_DATA_SIGNATURE const u32 setup_signature = setup_signature_value;
}

// DS is taken as the loader left it; ES, SS and CS are made equal to it, since stosl writes
// through ES and lretw pops the pushed offset and DS into IP and CS. A granted ceiling of 0x9000
// gives a stack top of 0x9400, while 0xFE00 + 0x400 carries and ends as 0xFFFC. movzwl also clears
// the upper half of ESP. The signature is tested before the clearing, which covers 0x4E0 * 4 =
// 0x1380 bytes from 0x3BA0.
asm(R"(
    .section .setup.entry, "ax"
    .code16
    .globl setup_entry
setup_entry:
    movw    %ds, %ax
    movw    %ax, %es
    cld

    # The stack top: the loader's SP when its stack is already in our segment; otherwise just
    # above the heap the loader granted, or above the zeroed data when it granted none. A top
    # that wraps the segment becomes 0, and 0 means the segment's last dword.
    movw    %ss, %dx
    cmpw    %ax, %dx
    movw    %sp, %dx
    je      .Lhave_top
    testb   $0x80, 0x211                # handoff_flags: heap_ceiling_valid
    jz      .Lno_heap_ceiling
    movw    0x224, %dx                  # setup_heap_ceiling
    addw    $0x400, %dx
    jnc     .Lhave_top
    xorw    %dx, %dx
    jmp     .Lhave_top
.Lno_heap_ceiling:
    movw    $0x4F20 + 0x400, %dx
.Lhave_top:
    andw    $~3, %dx
    jnz     .Ltop_ok
    movw    $0xFFFC, %dx
.Ltop_ok:
    movw    %ax, %ss                    # SS and SP change together: no interrupt in between
    movzwl  %dx, %esp
    sti

    # CS = DS: the loader may have entered through another segment:offset pair.
    pushw   %ds
    pushw   $.Lsame_segment
    lretw
.Lsame_segment:
    cmpl    $0x5A5AAA55, setup_signature
    jne     .Lno_signature

    movw    $setup_zeroed_start, %di
    movw    $0x4E0, %cx                 # dwords to 0x4F20 (asserted by setup16.ld)
    xorl    %eax, %eax
    rep stosl
    calll   setup_main
    jmp     .Lhalt

    # Only the teletype: neither the serial console nor any global exists yet, and whatever
    # lies behind a partial load may be missing.
.Lno_signature:
    movw    $.Lno_signature_text, %si
.Lnext_char:
    lodsb
    testb   %al, %al
    jz      .Lhalt
    movb    $0x0E, %ah
    movw    $0x0007, %bx
    movw    $1, %cx
    pushw   %si
    int     $0x10
    popw    %si
    jmp     .Lnext_char
.Lhalt:
    hlt
    jmp     .Lhalt
.Lno_signature_text:
    .asciz  "\007No setup signature found...\r\n"
    .code16gcc
    .text
)");
