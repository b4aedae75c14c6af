// Offsets and values the entry stage's assembly uses; the C++ side checks them against
// common/boot_params.h so the two cannot drift apart.
#pragma once

#define bp_part32_stack_word 0x1e4
#define bp_load_alignment 0x230
#define bp_unpack_area_size 0x260
#define entry_link_base 0x1000000
#define flat_data_selector 0x18
// Sizes of the two halves, fixed by their instructions alone: the compressed kernel starts
// part32_head_size bytes into the 32-bit part, and the code behind the second half opens at the
// next part32_code_alignment boundary with the UEFI entry. The assembly refuses to build when
// either half has another size, so that checking an image can find both from the headers.
#define part32_head_size 0xbc
#define part32_tail_size 0x26
#define part32_code_alignment 16
// The second half opens by clearing the zeroed data [part32_stored_end, part32_used_end): its
// first instructions carry both ends (as distances from the GOT base, 4 bytes each) at these
// offsets, which the assembly enforces, so that checking an image reads the zeroed part's size
// where the boot takes it from.
#define part32_tail_used_end_at 7
#define part32_tail_stored_end_at 13
// The stack that opens the zeroed data.
#define part32_stack_size 4096

#ifndef __ASSEMBLER__
#include "common/boot_params.h"
#include "decompressor/kernel_unpack.h"
static_assert(offsetof(boot_params, part32_stack_word) == bp_part32_stack_word);
static_assert(offsetof(boot_params, boot_header) + offsetof(boot_header, load_alignment) == bp_load_alignment);
static_assert(offsetof(boot_params, boot_header) + offsetof(boot_header, unpack_area_size) == bp_unpack_area_size);
static_assert(entry_link_base == link_base);
#endif
