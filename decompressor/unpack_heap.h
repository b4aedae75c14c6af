// The unpacker heap: a 64 KiB bump allocator in the decompressor's zeroed data. Blocks carry no
// header; memory comes back only when no allocation is live, and then the heap starts over.
#pragma once

#include "common/types.h"

constexpr u32 unpack_heap_size = 0x10000;

// The heap area itself (8-byte aligned, zeroed data).
extern u8 unpack_heap_area[unpack_heap_size];

// 0 = not set up. unpacker_main, or unpack_kernel_image when it finds the start still 0, sets
// start = the area's address and limit = start + unpack_heap_size.
extern u32 unpack_heap_start;
// 0 = no limit test.
extern u32 unpack_heap_limit;
// Just past the last allocation; 0 = start at unpack_heap_start.
extern u32 unpack_heap_next;
// Allocations not yet released.
extern s32 unpack_heap_live;

// Address of the block (8-byte aligned, not cleared), or 0. A negative size fails. A failed
// request leaves unpack_heap_next at or past the limit, so later requests fail as well until a
// release brings the live count back to 0.
void* heap_alloc(s32 size);
// Releases one allocation, whichever it was: the address is not looked at.
void heap_free(void* block);
