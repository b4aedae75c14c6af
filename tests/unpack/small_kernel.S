# A tiny kernel linked like the real one (physical 16 MiB, virtual 0xC1000000, relocations kept):
# absolute addresses in code and data, unaligned ones included, a note and zeroed data.
	.section .text
	.globl kernel_entry
kernel_entry:
	movl	$greeting, %esi
	movl	pointer_table, %eax
	movl	$buffer + 16, %edi
	ret
	.byte	0x90
unaligned_site:
	.long	data_word

	.section .rodata
greeting:
	.asciz	"small kernel"

	.section .data
	.globl pointer_table
pointer_table:
	.long	greeting, kernel_entry, data_word + 4, buffer
data_word:
	.long	0x12345678

	.section .note.small, "a"
	.long	4, 4, 1
	.asciz	"ORV"
	.long	0

	.section .bss
	.lcomm	buffer, 8192
