/*
 * Checks the hex digit test and the block copies between the setup's own data and the segment in
 * FS. Guard bytes beside the buffers show a copy that runs past its end or starts too early.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup16/setup_strings.h"
#include "tests/setup/setup_machine_fixture.h"

class setup_strings_test : public setup_machine_test {};

TEST_F(setup_strings_test, char_is_hex) {
  std::string hex;
  for (int c = 0; c < 256; ++c)
    if (char_is_hex(static_cast<u8>(c))) hex += static_cast<char>(c);
  EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
}

TEST_F(setup_strings_test, far_blocks_go_through_the_segment_in_fs) {
  // Lengths around the four-byte words, so the tail bytes are exercised too.
  for (u16 n : {0, 1, 3, 4, 7, 4000}) {
    SetUp();
    set_fs(0xB800);
    std::string cells;
    for (u16 i = 0; i < n; ++i) cells += static_cast<char>('a' + i % 26);
    // Segment 0xB800 starts at linear 0xB8000, so this matches offset 6 in the read below.
    setup_fake::memory().put(0xB8000 + 6, cells.data(), n);
    char copy[4100];
    std::memset(copy, '#', sizeof copy);
    read_far_block(copy, 6, n);
    EXPECT_EQ(std::string(copy, n), cells) << n;
    // copy is larger than the longest n, so the byte after the block is still the '#' filler
    // unless the read went too far.
    EXPECT_EQ(copy[n], '#') << n;

    const char back[] = "0123456789";
    write_far_block(2, back, n < 10 ? n : 10);
    const u8* screen = setup_fake::memory().bytes + 0xB8000;
    EXPECT_EQ(std::memcmp(screen + 2, back, n < 10 ? n : 10), 0) << n;
    EXPECT_EQ(screen[1], 0) << n;

    char dst[17] = "................";
    copy_forward(dst + 1, back, n < 10 ? n : 10);
    EXPECT_EQ(std::memcmp(dst + 1, back, n < 10 ? n : 10), 0);
    EXPECT_EQ(dst[0], '.');
  }
}
