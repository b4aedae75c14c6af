// Data holding an absolute address: the image link must refuse it, since nothing would fix the
// word up wherever the image runs.
	.data
	.long part32_relocate
	.section .note.GNU-stack, "", @progbits
