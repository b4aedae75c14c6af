#include "decompressor/unpack_heap.h"

alignas(8) u8 unpack_heap_area[unpack_heap_size];
u32 unpack_heap_start;
u32 unpack_heap_limit;
u32 unpack_heap_next;
s32 unpack_heap_live;

void* heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  u32 p = unpack_heap_next != 0 ? unpack_heap_next : unpack_heap_start;
  p = (p + 7) & ~7u;
  const u32 end = p + u32(size);
  // Stored before the limit test and kept when it fails: an exhausted heap stays exhausted
  // until the live count returns to 0.
  unpack_heap_next = end;
  // An end that wrapped past 4 GiB is as much beyond the limit as any other.
  const bool wrapped = end < p;
  if (unpack_heap_limit != 0 && (wrapped || end >= unpack_heap_limit)) return nullptr;
  ++unpack_heap_live;
  return reinterpret_cast<void*>(uintptr_t(p));
}

void heap_free(void*) {
  --unpack_heap_live;
  if (unpack_heap_live == 0) unpack_heap_next = unpack_heap_start;
}
