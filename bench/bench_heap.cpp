// The benchmark's stand-in for the decompressor heap: the same 64 KiB area and the same rule
// (a block must end strictly below the limit), without the boot image's globals.
#include "decompressor/unpack_heap.h"

namespace {
alignas(8) u8 area[0x10000];
int live;
}  // namespace

void* heap_alloc(s32 size) {
  if (size < 0 || live != 0 || size >= s32(sizeof area)) return nullptr;
  ++live;
  return area;
}

void heap_free(void*) { --live; }
