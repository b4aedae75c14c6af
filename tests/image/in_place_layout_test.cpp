// The arithmetic that keeps in-place decoding safe: the writer must stay behind the reader and
// the unpacked kernel must end before the compressed one does.
#include <gtest/gtest.h>

#include "tools/kernel_container.h"

namespace {

// A layout with the proportions of a real kernel: 9 MiB unpacked from 3.5 MiB.
in_place_layout real_sized() {
  in_place_layout l;
  l.unpack_area_size = 0x988000;
  l.part32_memory_size = 0x3A5000;
  l.packed_kernel_offset = 0x94;
  l.packed_kernel_length = 0x388DE7;
  l.unpacked_length = 0x890DD4;
  l.memory_end = 0x988000;
  l.max_excess = 0x507FF1;
  return l;
}

}  // namespace

TEST(InPlaceLayout, ReaderStartsWhereTheCopyPutsTheCompressedKernel) {
  EXPECT_EQ(reader_start(real_sized()), 0x5E3094u);
  EXPECT_EQ(in_place_violation(real_sized()), "");
}

TEST(InPlaceLayout, EachBrokenConstraintIsNamed) {
  struct row {
    const char* name;
    void (*change)(in_place_layout&);
    const char* message;  // nullptr: the layout holds
  };
  const row rows[] = {
      {"writer one byte short of the reader", [](in_place_layout& l) { l.max_excess = 0x5E3093; }, nullptr},
      {"writer reaches the reader", [](in_place_layout& l) { l.max_excess = 0x5E3094; }, "overtake"},
      {"area smaller than the kernel in memory", [](in_place_layout& l) { l.memory_end = 0x989000; }, "does not cover"},
      {"area smaller than the 32-bit part", [](in_place_layout& l) { l.part32_memory_size = 0x989000; }, "a page above"},
      // The copy must land at least a page above its source, or it overwrites the running code.
      {"area exactly the 32-bit part", [](in_place_layout& l) { l.part32_memory_size = 0x988000; l.max_excess = 0; }, "a page above"},
      {"unpacked image ends exactly at the compressed end",
       [](in_place_layout& l) { l.unpacked_length = 0x5E3094 + 0x388DE7; l.max_excess = 0; }, nullptr},
      {"unpacked image runs past the compressed end",
       [](in_place_layout& l) { l.unpacked_length = 0x5E3094 + 0x388DE7 + 1; l.max_excess = 0; }, "run past"},
  };
  for (const auto& r : rows) {
    in_place_layout l = real_sized();
    r.change(l);
    std::string problem = in_place_violation(l);
    if (r.message)
      EXPECT_NE(problem.find(r.message), std::string::npos) << r.name << ": " << problem;
    else
      EXPECT_EQ(problem, "") << r.name;
  }
}

TEST(InPlaceLayout, ChosenAreaIsThePageMultipleThatKeepsTheWriterAPageBehind) {
  struct row {
    const char* name;
    void (*change)(in_place_layout&);
    uint32_t expected;
  };
  const row rows[] = {
      // The kernel's bss decides when the writer is far behind.
      {"memory image decides", [](in_place_layout&) {}, 0x988000},
      // A writer that runs far ahead needs the compressed kernel further up.
      {"writer lead decides", [](in_place_layout& l) { l.max_excess = 0x700000; }, 0xAA6000},
      {"32-bit part decides", [](in_place_layout& l) { l.memory_end = 0x1000; l.max_excess = 0; l.unpacked_length = 0; }, 0x3A6000},
  };
  for (const auto& r : rows) {
    in_place_layout l = real_sized();
    r.change(l);
    uint32_t chosen = choose_unpack_area_size(l);
    EXPECT_EQ(chosen, r.expected) << r.name;
    l.unpack_area_size = chosen;
    EXPECT_EQ(in_place_violation(l), "") << r.name;
    EXPECT_GE(int64_t(reader_start(l)) - l.max_excess, 0x1000) << r.name;
  }
}

TEST(InPlaceLayout, RefusesAnAreaBeyondTheKernelRegionCeiling) {
  in_place_layout l = real_sized();
  l.max_excess = 0x1F000000;
  EXPECT_THROW(choose_unpack_area_size(l), tool_error);
}
