/*
 * Checks the table of boot_params ranges that survive clear_stale_fields. One test fills a block
 * with nonzero bytes and compares each byte after the clean-up; the other pins the order and total
 * size of the rows.
 */
#include <gtest/gtest.h>

#include "common/boot_params.h"
#include "decompressor/unpacker_main.h"

namespace {

// Setting bit 0 keeps each byte nonzero, so a cleared byte cannot pass for a kept one.
u8 pattern(u32 i) { return u8(i * 7 + 1) | 1; }  // never 0

TEST(StaleFieldCleanUp, KeepsExactlyTheTableRows) {
  static boot_params block;
  u8* bytes = reinterpret_cast<u8*>(&block);
  for (u32 i = 0; i < sizeof block; ++i) bytes[i] = pattern(i);
  clear_stale_fields(&block);

  // This map comes from the table itself, so the byte count below is what notices a changed table.
  bool kept[sizeof(boot_params)] = {};
  for (const keep_range& row : boot_params_keep_table)
    for (u32 i = 0; i < row.range_bytes; ++i) kept[row.range_offset + i] = true;
  u32 kept_count = 0;
  for (u32 i = 0; i < sizeof block; ++i) {
    if (kept[i]) {
      ++kept_count;
      ASSERT_EQ(bytes[i], pattern(i)) << "kept byte changed at 0x" << std::hex << i;
    } else {
      ASSERT_EQ(bytes[i], 0) << "stale byte left at 0x" << std::hex << i;
    }
  }
  EXPECT_EQ(kept_count, 3459u);
  // Fields named as cleared: the marker, a loader's rsdp_location, keyboard_flags.
  EXPECT_EQ(block.stale_fields_marker, 0);
  EXPECT_EQ(block.rsdp_location, 0u);
  EXPECT_EQ(block.keyboard_flags, 0);
  EXPECT_EQ(block.initrd_address_high, 0u);
}

TEST(StaleFieldCleanUp, TableRowsInStoredOrderDoNotOverlap) {
  // The order is part of the interface (it is the stored order), and rows must not overlap.
  const u32 expected_offsets[] = {0x000, 0x040, 0x058, 0x060, 0x080, 0x090, 0x0a0,
                                  0x0b0, 0x1c0, 0x1e0, 0x1e4, 0x1e8, 0x1e9, 0x1ea,
                                  0x290, 0x1ec, 0x1f1, 0x2d0, 0xd00, 0x13c};
  u32 total = 0;
  for (u32 r = 0; r < boot_params_keep_rows; ++r) {
    EXPECT_EQ(boot_params_keep_table[r].range_offset, expected_offsets[r]) << r;
    total += boot_params_keep_table[r].range_bytes;
  }
  // The same total as the distinct bytes counted above; a byte shared by two rows would be counted
  // twice here.
  EXPECT_EQ(total, 3459u);
}

}  // namespace
