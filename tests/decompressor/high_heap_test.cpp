// Linked with the zeroed data placed above 0x37FFFFFF, where unpacker_main must refuse to work.
#include <gtest/gtest.h>

#include <string>

#include "decompressor/unpack_heap.h"
#include "decompressor/unpacker_main.h"
#include "tests/decompressor/machine_double.h"
#include "tests/decompressor/unpack_stand_in.h"

namespace {

TEST(UnpackerMainHighHeap, RefusesAHeapAbove0x37FFFFFF) {
  // The heap's address is the condition under test, so a link that left it low must stop here
  // rather than fail later for another reason.
  ASSERT_GT(u32(uintptr_t(unpack_heap_area)), 0x37FFFFFFu) << "the test link did not move the zeroed data";
  reset_machine_double();
  static boot_params block;
  // A screen size gives the refusal a console to print on.
  block.display_info.text_columns = 80;
  block.display_info.text_rows = 25;
  EXPECT_THROW(unpacker_main(u32(uintptr_t(&block)), 0x1000000), machine_halt_exception);
  std::string row;
  // The framed message starts on row 2 and is 29 characters long.
  for (u32 x = 0; x < 29; ++x) row += char(fake_memory()[0xB8000 + 2 * (2 * 80 + x)]);
  EXPECT_EQ(row, "Destination address too large");
  // The refusal must come before any unpacking starts.
  EXPECT_EQ(unpack_stand_in.calls, 0);
}

}  // namespace
