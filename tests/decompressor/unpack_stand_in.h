// A stand-in for unpack_kernel_image: records its call and returns what the test asks for, so
// unpacker_main's own steps can be tested without a compressed kernel.
#pragma once

#include "common/types.h"

struct unpack_stand_in_state {
  int calls;
  u32 output;
  u32 link_base;
  void (*error_callback)(const char*);
  u32 heap_start_seen;  // unpack_heap_start at the call
  u32 result;           // what the stand-in returns
};

extern unpack_stand_in_state unpack_stand_in;
