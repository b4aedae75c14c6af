#include "decompressor/unpack_heap.h"

alignas(8) u8 unpack_heap_area[unpack_heap_size];
u32 unpack_heap_start;
u32 unpack_heap_limit;
u32 unpack_heap_next;
s32 unpack_heap_live;

void* heap_alloc(s32 size) {
  if (size < 0) return nullptr;
  const u32 next = unpack_heap_next != 0 ? unpack_heap_next : unpack_heap_start;
  const u32 p = (next + 7) & ~7u;
  u32 end = p + u32(size);
  // An end past 4 GiB (from the rounding or from the size) is as much beyond the limit as any
  // other. It is kept as the highest address rather than wrapped: a wrapped value would lie
  // below the limit, and the next request would be handed memory outside the heap.
  const bool wrapped = p < next || end < p;
  if (wrapped) end = 0xFFFFFFFFu;
  // Stored before the limit test and kept when it fails: an exhausted heap stays exhausted
  // until the live count returns to 0.
  unpack_heap_next = end;
  if (unpack_heap_limit != 0 && (wrapped || end >= unpack_heap_limit)) return nullptr;
  ++unpack_heap_live;
  return reinterpret_cast<void*>(uintptr_t(p));
}

void heap_free(void*) {
  --unpack_heap_live;
  if (unpack_heap_live == 0) unpack_heap_next = unpack_heap_start;
}
