#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "decompressor/machine.h"
#include "decompressor/unpack_heap.h"
#include "decompressor/unpacker_main.h"
#include "decompressor/vga_console.h"
#include "tests/decompressor/machine_double.h"
#include "tests/decompressor/root_pointer_fixture.h"
#include "tests/decompressor/unpack_stand_in.h"

namespace {

// The code under test takes 32-bit addresses, so this narrowing only round-trips where host
// pointers fit in 32 bits.
u32 address_of(const void* p) { return u32(uintptr_t(p)); }

// A multiple of 0x2000, so a default run passes the alignment check; tests add 0x1000 to fail it.
constexpr u32 output = 0x1000000;

class UnpackerMain : public ::testing::Test {
 protected:
  boot_params block{};
  // Owns the text, because the block holds nothing but its address; it must stay unchanged until
  // the run is over.
  std::string command_line;

  // Tests also call this between cases. Of the block it restores just these three display fields:
  // flags, command line address, cursor and root pointer carry over, so a case must set those it
  // depends on.
  void SetUp() override {
    reset_machine_double();
    unpack_stand_in = {};
    unpack_heap_start = unpack_heap_limit = unpack_heap_next = 0;
    unpack_heap_live = 0;
    block.display_info.text_columns = 80;
    block.display_info.text_rows = 25;
    block.display_info.current_bios_mode = 3;
  }
  void TearDown() override {
    console_columns = console_rows = console_video_memory = console_crt_port = 0;
    port_access_table = {};
    // The run leaves this pointing at the fixture's block, which dies with the test.
    active_boot_params = nullptr;
    unpack_heap_start = unpack_heap_limit = 0;
  }
  void use_command_line(const char* text) {
    command_line = text;
    block.boot_header.command_line_address = address_of(command_line.c_str());
  }
  u32 run(u32 out = output) { return unpacker_main(address_of(&block), out); }
  // A cell is two bytes, character first, so row 2 starts 320 bytes past base. Trailing NULs are
  // cut; in a blank row the search gives npos, and npos + 1 wraps to 0, an empty string.
  std::string screen_row(u32 base, u32 y) const {
    std::string text;
    for (u32 x = 0; x < 80; ++x) text += char(fake_memory()[base + 2 * (y * 80 + x)]);
    return text.substr(0, text.find_last_not_of(std::string(1, '\0')) + 1);
  }
  // Runs unpacker_main expecting a halt; returns the message shown on the colour screen.
  std::string halt_message(u32 out = output) {
    EXPECT_THROW(run(out), machine_halt_exception);
    EXPECT_EQ(halt_count(), 1);
    // The message lands on row 2 when the block's cursor starts at 0,0, as it does in a fresh
    // fixture.
    return screen_row(colour_video_memory, 2);
  }
};

TEST_F(UnpackerMain, UnpacksAtTheOutputAndReturnsTheEntry) {
  unpack_stand_in.result = 0x123456;
  EXPECT_EQ(run(), output + 0x123456);
  EXPECT_EQ(unpack_stand_in.calls, 1);
  EXPECT_EQ(unpack_stand_in.output, output);
  EXPECT_EQ(unpack_stand_in.link_base, link_base);
  EXPECT_EQ(unpack_stand_in.error_callback, &halt_with_message);
  // The heap was set up before the unpacker ran.
  EXPECT_EQ(unpack_stand_in.heap_start_seen, address_of(unpack_heap_area));
  EXPECT_EQ(unpack_heap_limit, unpack_heap_start + 0x10000);
  EXPECT_EQ(active_boot_params, &block);
  EXPECT_EQ(port_access_table.write_byte, &port_write_byte);
  EXPECT_EQ(port_access_table.read_byte, &port_read_byte);
  EXPECT_EQ(port_access_table.write_word, &port_write_word);
  EXPECT_EQ(halt_count(), 0);
}

TEST_F(UnpackerMain, EntryAddressWrapsModulo4Gib) {
  // 0x2000000 + 0xFF000000 = 0x101000000, of which the low 32 bits remain.
  unpack_stand_in.result = 0xFF000000u;
  EXPECT_EQ(run(0x2000000), 0x01000000u);
}

TEST_F(UnpackerMain, ClearsHandoffBit1Only) {
  block.boot_header.handoff_flags = 0xFF;
  run();
  EXPECT_EQ(block.boot_header.handoff_flags, 0xFD);
}

// A word counts by its first occurrence, as its position from 1, and "on" must come later than
// "off". In the fourth row "on" is at 7 and "off" at 22, so the last "on" changes nothing.
TEST_F(UnpackerMain, MemoryEncryptionRequestFollowsFirstOccurrences) {
  struct row { const char* line; bool requested; };
  const row rows[] = {
      {"mem_encrypt=off mem_encrypt=on", true},  // on = 17 > off = 1
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"quiet mem_encrypt=on mem_encrypt=off mem_encrypt=on", false},
      {"mem_encrypt=onx xmem_encrypt=on", false},
      {"mem_encrypt=off", false},
      {"", false},
      {nullptr, false},  // no command line: both -1
  };
  for (const row& r : rows) {
    SetUp();
    // Bit 0 is set beforehand to show that the request adds 0x80 and keeps the other bits.
    block.boot_header.feature_flags = 0x0001;
    if (r.line) {
      use_command_line(r.line);
    } else {
      // SetUp leaves the address alone, so the previous row's line would still be in use here.
      block.boot_header.command_line_address = 0;
    }
    run();
    EXPECT_EQ(block.boot_header.feature_flags, r.requested ? 0x0081 : 0x0001) << (r.line ? r.line : "(none)");
  }
  // A request the loader already made stays.
  SetUp();
  block.boot_header.feature_flags = encryption_request;
  use_command_line("mem_encrypt=off");
  run();
  EXPECT_EQ(block.boot_header.feature_flags, encryption_request);
}

// A command line in the top 64 KiB of the address space: its window ends at 4 GiB.
TEST_F(UnpackerMain, CommandLineBelowFourGibIsScannedUpToTheLastByte) {
  struct row { u32 address; bool terminated; bool requested; };
  const row rows[] = {
      {0xFFFF0000, true, true},    // a window end that wrapped would leave an empty line
      {0xFFFFFFF1, true, true},    // its NUL is the last byte below 4 GiB
      {0xFFFFFFF2, false, false},  // the word runs up to 4 GiB: nothing at 0 and above is read
  };
  const char text[] = "mem_encrypt=on";
  for (const row& r : rows) {
    SetUp();
    // Must follow SetUp, whose reset turns the top memory off again.
    u8* top = use_fake_top_memory();
    // The text is 15 bytes with its NUL. At 0xFFFFFFF2 just 14 remain below 4 GiB, so copying the
    // NUL too would overrun the fake buffer.
    std::memcpy(top + (r.address - fake_top_memory_start), text, sizeof text - (r.terminated ? 0 : 1));
    block.boot_header.command_line_address = r.address;
    block.boot_header.feature_flags = 0;
    run();
    EXPECT_EQ(block.boot_header.feature_flags, r.requested ? encryption_request : 0) << std::hex << r.address;
  }
}

TEST_F(UnpackerMain, StaleMarkerDropsTheLoadersRootPointer) {
  // A findable root pointer is present, so an unchanged location shows that the loader's value
  // won, not that a search failed.
  put_root_pointer(0xE0000, 0);
  block.rsdp_location = 0xABCDE0;
  run();
  EXPECT_EQ(block.rsdp_location, 0xABCDE0u);  // no marker: kept

  SetUp();
  // SetUp zeroed the fake memory, so the root pointer has to be laid out again.
  put_root_pointer(0xE0000, 0);
  block.rsdp_location = 0xABCDE0;
  block.stale_fields_marker = 1;
  block.keyboard_flags = 0x20;
  block.boot_header.handoff_flags = 0x83;
  use_command_line("mem_encrypt=on");
  run();
  EXPECT_EQ(block.rsdp_location, 0xE0000u);  // searched afresh after the clean-up
  EXPECT_EQ(block.stale_fields_marker, 0);
  EXPECT_EQ(block.keyboard_flags, 0);
  // The handoff bit cleared and the encryption request set before the clean-up survive it.
  EXPECT_EQ(block.boot_header.handoff_flags, 0x81);
  EXPECT_EQ(block.boot_header.feature_flags, encryption_request);
}

TEST_F(UnpackerMain, ConsoleFollowsTheBlock) {
  block.display_info.current_bios_mode = 7;
  block.display_info.text_columns = 40;
  block.display_info.text_rows = 12;
  run();
  EXPECT_EQ(console_video_memory, mono_video_memory);
  EXPECT_EQ(console_crt_port, mono_crt_port);
  EXPECT_EQ(console_columns, 40u);
  EXPECT_EQ(console_rows, 12u);
  // Anything but mode 7 selects the colour screen, even 0 or an unusual mode.
  for (u8 mode : {u8(3), u8(0x6A), u8(0)}) {
    SetUp();
    block.display_info.current_bios_mode = mode;
    run();
    EXPECT_EQ(console_video_memory, colour_video_memory) << int(mode);
    EXPECT_EQ(console_crt_port, colour_crt_port) << int(mode);
  }
}

TEST_F(UnpackerMain, OutputMustBeAlignedTo8Kib) {
  EXPECT_EQ(halt_message(output + 0x1000), "Destination physical address inappropriately aligned");
  EXPECT_EQ(unpack_stand_in.calls, 0);
  SetUp();
  EXPECT_NO_THROW(run(output + 0x2000));
}

TEST_F(UnpackerMain, UnreportedUnpackFailureHalts) {
  // This value means failure even if the error callback was never called; added to the output it
  // would pass for the entry 0xFFFFFF.
  unpack_stand_in.result = 0xFFFFFFFFu;
  EXPECT_EQ(halt_message(), "Failed to decompress kernel");
}

// The root-pointer lookup runs after the console is set up, so its halts are shown, and before
// the unpacker.
TEST_F(UnpackerMain, RootPointerHaltsShowOnTheScreen) {
  block.firmware_info.fw_kind_tag = fw_kind_tag_el32;  // UEFI announced, no system table
  EXPECT_EQ(halt_message(), "EFI support advertised, but unable to locate system table.");
  EXPECT_EQ(unpack_stand_in.calls, 0);
}

TEST_F(UnpackerMain, MonochromeHaltGoesToMonochromeMemory) {
  block.display_info.current_bios_mode = 7;
  EXPECT_THROW(run(output + 0x1000), machine_halt_exception);
  EXPECT_EQ(screen_row(mono_video_memory, 2), "Destination physical address inappropriately aligned");
  // The monochrome CRT controller's index port comes first and its data port last.
  EXPECT_EQ(port_writes().front().port, 0x3B4);
  EXPECT_EQ(port_writes().back().port, 0x3B5);
}

TEST_F(UnpackerMain, ZeroScreenSizeMakesEveryHaltSilent) {
  // One zero dimension is enough, so each is tried with the other left valid.
  for (auto [columns, rows] : {std::pair<u8, u8>{0, 25}, {80, 0}}) {
    SetUp();
    block.display_info.text_columns = columns;
    block.display_info.text_rows = rows;
    block.display_info.cursor_col = 5;
    block.display_info.cursor_row = 6;
    EXPECT_THROW(run(output + 0x1000), machine_halt_exception);
    EXPECT_EQ(halt_count(), 1);
    EXPECT_TRUE(port_writes().empty());
    // 4000 bytes are the whole 80 x 25 screen at two bytes a cell; ASSERT stops at the first stray
    // byte instead of reporting thousands.
    for (u32 a = 0xB8000; a < 0xB8000 + 4000; ++a) ASSERT_EQ(fake_memory()[a], 0);
    EXPECT_EQ(block.display_info.cursor_col, 5);
    EXPECT_EQ(block.display_info.cursor_row, 6);
  }
}

}  // namespace
