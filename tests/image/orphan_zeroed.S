// Zeroed data in a section the link script does not name: ld puts it behind the data the entry
// stage clears, so the image link must refuse it.
	.section .orphan_zeroed, "aw", @nobits
	.skip 64
	.section .note.GNU-stack, "", @progbits
