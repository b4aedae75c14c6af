// A call into a routine that no stage defines: the image link must refuse it.
	.text
	call routine_nobody_defines
	.section .note.GNU-stack, "", @progbits
