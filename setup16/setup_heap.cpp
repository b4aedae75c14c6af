#include "setup16/setup_heap.h"

#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"

// The two words open the initialised data at 0x3B20 (limit first); the linker script pins them.
extern "C" {
SETUP_SECTION(".setup.heap_words.1") u32 setup_heap_limit = setup_heap_start;
SETUP_SECTION(".setup.heap_words.2") u32 setup_heap_cursor = setup_heap_start;
}

void setup_heap_reset() { setup_heap_cursor = setup_heap_start; }

s32 setup_heap_free() { return static_cast<s32>(setup_heap_limit - setup_heap_cursor); }

void* setup_heap_take(u32 bytes) {
  setup_heap_cursor = (setup_heap_cursor + 1) & ~1u;
  void* taken = segment_pointer(setup_heap_cursor);
  setup_heap_cursor += bytes;
  return taken;
}
