// Weak fallbacks for routines that other stages provide. A stage that is built defines the
// strong symbol and its routine wins at link time; without it the image still links and
// fails cleanly instead of jumping into nothing.

#define EFI_LOAD_ERROR 0x80000001

	.code32
	.text

	// Firmware that starts an image without a UEFI stub gets EFI_LOAD_ERROR back.
	.weak uefi_application_entry
	.type uefi_application_entry, @function
uefi_application_entry:
	movl $EFI_LOAD_ERROR, %eax
	ret
	.size uefi_application_entry, . - uefi_application_entry

	// Without a decompressor there is no kernel to start: stop here, interrupts already off.
	.weak unpacker_main
	.type unpacker_main, @function
unpacker_main:
1:	hlt
	jmp 1b
	.size unpacker_main, . - unpacker_main

	.section .note.GNU-stack, "", @progbits
