// The 32-bit entry stage. Both halves run without knowing where they were loaded: every
// address is taken relative to the GOT base found with call/pop, and every size comes from
// the symbols the image link script defines (entry32/part32.ld).
//
// part32_relocate is the first code of the 32-bit part; part32_unpack_and_go lies behind the
// compressed kernel and runs only in the copy at the top of the working area.
// unpacker_main is declared in decompressor/unpacker_main.h (cdecl, two u32 arguments).

#include "entry32/entry_stage_layout.h"

	.code32

	.section .part32.head, "ax", @progbits
	.globl part32_relocate
	.type part32_relocate, @function
part32_relocate:
	cld
	cli
	// Our caller's stack is not ours to use: the block's part32_stack_word is the one slot we
	// need, to learn where we run.
	leal (bp_part32_stack_word + 4)(%esi), %esp
	call 1f
1:	popl %ebx
	addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ebx

	// Our own descriptor table: its entry 0 is its own descriptor.
	leal part32_gdt@GOTOFF(%ebx), %eax
	movl %eax, 2(%eax)
	lgdt (%eax)
	movl $flat_data_selector, %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss

	// O = A rounded up to load_alignment, at least link_base.
	leal part32_start@GOTOFF(%ebx), %edi
	movl bp_load_alignment(%esi), %eax
	decl %eax
	leal (%edi, %eax), %ebp
	notl %eax
	andl %eax, %ebp
	cmpl $entry_link_base, %ebp
	jae 2f
	movl $entry_link_base, %ebp
2:
	// E = O + unpack_area_size; the stack top of the copy-to-be lies as far below E as our
	// own stack top lies below the end of the image.
	movl bp_unpack_area_size(%esi), %edx
	addl %ebp, %edx
	movl $part32_image_end@GOTOFF, %eax
	subl $part32_stack_top@GOTOFF, %eax
	movl %edx, %esp
	subl %eax, %esp

	pushl $0
	popfl

	// Copy the stored bytes so that, with the zeroed data behind them, they end at E. The
	// copy never lies below the source, so copying from the last dword down is overlap-safe.
	pushl %esi
	movl $part32_stored_end@GOTOFF, %ecx
	subl $part32_start@GOTOFF, %ecx
	leal -4(%edi, %ecx), %esi
	movl $part32_image_end@GOTOFF, %eax
	subl $part32_stored_end@GOTOFF, %eax
	movl %edx, %edi
	subl %eax, %edi
	subl $4, %edi
	shrl $2, %ecx
	std
	rep movsl
	cld
	popl %esi

	// Continue in the copy: its GOT base is as far from its start as ours is from A.
	movl $part32_image_end@GOTOFF, %eax
	subl $part32_start@GOTOFF, %eax
	subl %eax, %edx
	leal part32_start@GOTOFF(%ebx), %eax
	subl %eax, %edx
	addl %edx, %ebx

	leal part32_gdt@GOTOFF(%ebx), %eax
	movl %eax, 2(%eax)
	lgdt (%eax)

	leal part32_unpack_and_go@GOTOFF(%ebx), %eax
	jmp *%eax
	.size part32_relocate, . - part32_relocate
	// Exactly part32_head_size bytes: the assembler refuses to move backwards when the code
	// grows past it (then change entry32/entry_stage_layout.h).
	.org part32_relocate + part32_head_size

	.section .part32.tail, "ax", @progbits
	.balign 4
	.globl part32_unpack_and_go
	.type part32_unpack_and_go, @function
part32_unpack_and_go:
	// The stack, the decompressor's globals and its heap start out zero; nothing on the
	// stack is live yet.
	leal part32_stored_end@GOTOFF(%ebx), %edi
	movl $part32_used_end@GOTOFF, %ecx
3:	subl $part32_stored_end@GOTOFF, %ecx
4:	shrl $2, %ecx
	.if (3b - 4 - part32_unpack_and_go) != part32_tail_used_end_at || (4b - 4 - part32_unpack_and_go) != part32_tail_stored_end_at
	.error "the zeroed data's ends moved in the second half: change entry32/entry_stage_layout.h"
	.endif
	xorl %eax, %eax
	rep stosl

	pushl %ebp
	pushl %esi
	call unpacker_main
	addl $8, %esp

	xorl %ebx, %ebx
	jmp *%eax
	.size part32_unpack_and_go, . - part32_unpack_and_go
	.org part32_unpack_and_go + part32_tail_size

	.section .part32.gdt, "aw", @progbits
	.balign 8
	.globl part32_gdt
part32_gdt:
	.word part32_gdt_end - part32_gdt - 1
	.long 0
	.word 0
	.quad 0
	.quad 0x00cf9a000000ffff	// 0x10: flat 32-bit code
	.quad 0x00cf92000000ffff	// 0x18: flat 32-bit data
part32_gdt_end:

	// The initialised data keeps its documented layout: between the decompressor's console
	// size and the stub's log threshold stands a word of 1 that nothing reads.
	.section .part32.data_word, "aw", @progbits
	.balign 4
	.long 1

	// The entry stage's and the decompressor's stack opens the zero-initialised data.
	.section .part32.stack, "aw", @nobits
	.balign 16
	.globl part32_stack_bottom
part32_stack_bottom:
	.skip part32_stack_size

	.section .note.GNU-stack, "", @progbits
