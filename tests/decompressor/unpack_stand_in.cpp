/*
 * Defines unpack_kernel_image without any unpacking: a test sets result in the shared
 * unpack_stand_in, runs the caller, then reads back the recorded arguments.
 */
#include "tests/decompressor/unpack_stand_in.h"

#include "decompressor/kernel_unpack.h"
#include "decompressor/unpack_heap.h"

unpack_stand_in_state unpack_stand_in;

u32 unpack_kernel_image(u32 output, u32 link_base_argument, void (*error_callback)(const char*)) {
  ++unpack_stand_in.calls;
  unpack_stand_in.output = output;
  unpack_stand_in.link_base = link_base_argument;
  unpack_stand_in.error_callback = error_callback;
  unpack_stand_in.heap_start_seen = unpack_heap_start;
  return unpack_stand_in.result;
}
