// The setup heap: a bump allocator between the end of the zeroed data and setup_heap_limit.
// It is empty unless the loader set heap_ceiling_valid (setup_main then raises the limit);
// nothing is ever released, and each video mode choice starts it afresh.
#pragma once

#include "setup16/setup_types.h"

// Setup-segment offset of the heap's start: the end of the zero-initialised data.
constexpr u32 setup_heap_start = 0x4F20;

// Setup-segment offsets, initialised data (both setup_heap_start in the image).
extern "C" u32 setup_heap_limit;
extern "C" u32 setup_heap_cursor;

// Back to empty: the cursor returns to setup_heap_start.
void setup_heap_reset();

// Free bytes: setup_heap_limit minus setup_heap_cursor, signed (negative when the cursor is past
// the limit). Callers test this before they take space; each caller applies its own margin.
s32 setup_heap_free();

// Raises the cursor to the next even offset, takes bytes there and returns them (a pointer into
// the setup segment). It does not test the limit: the caller has done that with setup_heap_free.
void* setup_heap_take(u32 bytes);
