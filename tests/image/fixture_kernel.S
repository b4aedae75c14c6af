// A kernel as small as the container rules allow, with each kind of word the packing command
// must tell apart: absolute addresses of the kernel (in the relocation table), PC-relative
// references and absolute constants (not in it).
	.code32
	.section .text, "ax", @progbits
	.globl fixture_entry
fixture_entry:
	call 1f
1:	popl %eax
	.globl fixture_imm_insn
fixture_imm_insn:
	movl $fixture_word_a, %eax
	movl $fixture_absolute, %ecx
2:	hlt
	jmp 2b

	.section .data, "aw", @progbits
	.globl fixture_word_a, fixture_word_b, fixture_constant
fixture_word_a:
	.long fixture_entry
fixture_word_b:
	.long fixture_bss_word
fixture_constant:
	.long fixture_absolute

	.section .bss, "aw", @nobits
fixture_bss_word:
	.skip 64

	.section .note.GNU-stack, "", @progbits
