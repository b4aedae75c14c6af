// bios_call on the target (declared in bios_call.h). INT takes its vector as an immediate byte,
// so the routine keeps one INT instruction and rewrites that byte when the vector changes; the
// jump after the write makes the processor fetch the changed byte. The setup program is built
// with -mregparm=3: the vector arrives in AL, in in EDX, out in ECX.
#include "setup16/bios_call.h"

asm(R"(
    .text
    .code16
    .globl bios_call
bios_call:
    cmpb    %al, .Lint_vector
    je      .Lvector_set
    movb    %al, .Lint_vector
    jmp     .Lvector_set
.Lvector_set:
    pushfl
    pushw   %fs
    pushw   %gs
    pushal

    # Input frame onto the stack, then into the registers in frame order.
    subw    $44, %sp
    movl    %edx, %esi                  # in
    movw    %sp, %di
    movw    $11, %cx
    rep movsl
    popal
    popw    %gs
    popw    %fs
    popw    %es
    popw    %ds
    popfl

    .byte   0xCD                        # INT imm8
.Lint_vector:
    .byte   0

    # The same layout back on the stack, whatever the BIOS left.
    pushfl
    pushw   %ds
    pushw   %es
    pushw   %fs
    pushw   %gs
    pushal
    cld
    movzwl  %sp, %esp
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es

    movl    44+24(%esp), %edi           # out (the caller's ECX, saved by PUSHAD), or 0
    testl   %edi, %edi
    jz      .Lno_output
    movw    %sp, %si
    movw    $11, %cx
    rep movsl
.Lno_output:
    addw    $44, %sp
    popal
    popw    %gs
    popw    %fs
    popfl
    retl
    .code16gcc
)");
