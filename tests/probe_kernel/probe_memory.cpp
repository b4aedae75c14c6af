// The compiler may emit calls to these even in freestanding code.
#include "tests/probe_kernel/probe_kernel.h"

// Kept as plain loops: the optimiser must not turn them back into calls to themselves.
#define PLAIN_LOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))

extern "C" PLAIN_LOOP void* memset(void* dst, int value, size_t n) {
  u8* d = static_cast<u8*>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(value);
  return dst;
}

extern "C" PLAIN_LOOP void* memcpy(void* dst, const void* src, size_t n) {
  u8* d = static_cast<u8*>(dst);
  const u8* s = static_cast<const u8*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}
