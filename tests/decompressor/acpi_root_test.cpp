/*
 * Checks which address find_acpi_root_pointer returns when root pointers are offered by several
 * sources at once. The fixture supplies a boot_params block, a small EFI system table with its
 * configuration table, and fake low memory for the EBDA and BIOS area. Together the tests pin the
 * search order: the recorded rsdp_location, the EFI configuration table, the EBDA, then the BIOS
 * area. Where the lookup must halt, the test catches machine_halt_exception and reads the message
 * from the fake screen.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/acpi_root.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/machine.h"
#include "decompressor/vga_console.h"
#include "tests/decompressor/machine_double.h"
#include "tests/decompressor/root_pointer_fixture.h"

namespace {

// Table addresses travel in 32-bit fields, so the objects passed here must lie below 4 GiB; the
// cast drops higher bits.
u32 address_of(const void* p) { return u32(uintptr_t(p)); }

const u8 acpi_20_guid[16] = {0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                             0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81};
const u8 acpi_10_guid[16] = {0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                             0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
const u8 other_guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void put_u32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

class AcpiRoot : public ::testing::Test {
 protected:
  boot_params block{};
  // Large enough for the highest field written, the 64-bit table pointer at 0x70.
  std::vector<u8> system_table = std::vector<u8>(0x80, 0);
  // Room for eight entries of the wide layout; add_entry does not check for more.
  std::vector<u8> config = std::vector<u8>(24 * 8, 0);

  void SetUp() override {
    reset_machine_double();
    active_boot_params = &block;
  }
  void TearDown() override {
    // The block dies with the fixture, so the global must not keep its address.
    active_boot_params = nullptr;
    // A zero size makes the console inactive again after halt_message has enabled it.
    console_rows = console_columns = 0;
  }

  // Selects the 32-bit or 64-bit layout and links block, system_table and config. Call it before
  // add_entry, which reads the width back from the tag. The entry count is left alone, so a second
  // round must zero system_table first.
  void announce(u32 tag) {
    block.firmware_info.fw_kind_tag = tag;
    block.firmware_info.fw_system_table = address_of(system_table.data());
    const bool wide = tag == fw_kind_tag_el64;
    // The pointer follows the entry count: 0x68 then 0x70 with 8-byte fields, 0x40 then 0x44 with
    // 4-byte ones.
    put_u32(system_table.data() + (wide ? 0x70 : 0x44), address_of(config.data()));
  }
  // Appends a configuration-table entry of the announced width.
  void add_entry(const u8* guid, u32 vendor_table, u32 vendor_table_high = 0) {
    const bool wide = block.firmware_info.fw_kind_tag == fw_kind_tag_el64;
    const u32 count_offset = wide ? 0x68 : 0x40;
    u32 count;
    std::memcpy(&count, system_table.data() + count_offset, 4);
    // An entry is a 16-byte GUID plus a pointer of 8 or 4 bytes, so the third wide entry starts at
    // 48 and the third narrow one at 40.
    u8* entry = config.data() + (wide ? 24 : 20) * count;
    std::memcpy(entry, guid, 16);
    put_u32(entry + 16, vendor_table);
    if (wide) put_u32(entry + 20, vendor_table_high);
    put_u32(system_table.data() + count_offset, count + 1);
  }
  // The BIOS data area keeps the EBDA's real-mode segment at 0x40E; segment 0x9000 means address
  // 0x90000.
  void set_ebda_segment(u16 segment) { std::memcpy(fake_memory() + 0x40E, &segment, 2); }
  // Runs the lookup expecting a halt, and returns the message the screen shows.
  std::string halt_message() {
    console_columns = 80;
    console_rows = 25;
    console_video_memory = colour_video_memory;
    console_crt_port = colour_crt_port;
    // The console moves the hardware cursor through this table, so it needs a target before
    // anything is printed.
    port_access_table.write_byte = port_write_byte;
    // From the top left corner, the blank lines printed ahead of the message put it on row 2, the
    // row read below.
    block.display_info.cursor_col = block.display_info.cursor_row = 0;
    std::memset(fake_memory() + colour_video_memory, 0, 2 * 80 * 25);
    EXPECT_THROW(find_acpi_root_pointer(), machine_halt_exception);
    std::string text;
    for (u32 x = 0; x < 80; ++x) text += char(fake_memory()[0xB8000 + 2 * (2 * 80 + x)]);
    // Cells never written are still zero, so cutting the trailing NULs leaves just the message; a
    // blank row gives an empty string, because npos + 1 is 0.
    return text.substr(0, text.find_last_not_of(std::string(1, '\0')) + 1);
  }
};

TEST_F(AcpiRoot, RecordedValueWinsAndNothingIsRead) {
  // A value above 4 GiB also shows that the field is returned in full width.
  block.rsdp_location = 0x1234567890ull;
  block.firmware_info.fw_kind_tag = fw_kind_tag_el64;  // with no system table: would halt
  put_root_pointer(0xE0000, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x1234567890ull);
}

TEST_F(AcpiRoot, HighHalvesMeanNoFirmware) {
  block.firmware_info.fw_kind_tag = fw_kind_tag_el32;
  block.firmware_info.fw_system_table_high = 1;  // and fw_system_table 0: still no halt
  put_root_pointer(0xE0000, 0);
  EXPECT_EQ(efi_firmware_kind(&block), fw_kind_none);
  EXPECT_EQ(find_acpi_root_pointer(), 0xE0000u);
  block.firmware_info.fw_system_table_high = 0;
  block.firmware_info.fw_kind_tag = fw_kind_tag_el64;
  block.firmware_info.fw_memory_map_high = 1;
  EXPECT_EQ(efi_firmware_kind(&block), fw_kind_none);
  block.firmware_info.fw_memory_map_high = 0;
  EXPECT_EQ(efi_firmware_kind(&block), fw_kind_64);
  block.firmware_info.fw_kind_tag = fw_kind_tag_el32;
  EXPECT_EQ(efi_firmware_kind(&block), fw_kind_32);
  block.firmware_info.fw_kind_tag = 0x3233454C;  // "LE32": not a tag
  EXPECT_EQ(efi_firmware_kind(&block), fw_kind_none);
}

TEST_F(AcpiRoot, Acpi20TablePreferredWhicheverComesFirst) {
  for (u32 tag : {fw_kind_tag_el64, fw_kind_tag_el32}) {
    // Resets the entry count, so the second tag starts with an empty table.
    std::fill(system_table.begin(), system_table.end(), 0);
    announce(tag);
    add_entry(other_guid, 0x111);
    // The older entry stands before the 2.0 one, so a search that stopped at the first ACPI entry
    // would return 0x222.
    add_entry(acpi_10_guid, 0x222);
    add_entry(acpi_20_guid, 0x333);
    EXPECT_EQ(find_acpi_root_pointer(), 0x333u) << tag;
  }
}

TEST_F(AcpiRoot, OlderTableWhenThereIsNoAcpi20Entry) {
  announce(fw_kind_tag_el32);
  add_entry(acpi_10_guid, 0x222);
  // A valid pointer in the BIOS area must lose to the older table entry.
  put_root_pointer(0xE0000, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x222u);
}

TEST_F(AcpiRoot, EntryAboveFourGibEndsTheSearch) {
  announce(fw_kind_tag_el64);
  add_entry(other_guid, 0x100, 1);
  add_entry(acpi_20_guid, 0x333);
  // The 2.0 entry behind the high one is not reached, and low memory holds no candidate yet.
  EXPECT_EQ(find_acpi_root_pointer(), 0u);
  put_root_pointer(0xE0040, 0);
  // Only the table walk ended: the BIOS scan still runs afterwards.
  EXPECT_EQ(find_acpi_root_pointer(), 0xE0040u);
}

TEST_F(AcpiRoot, TableWithoutAcpiEntriesFallsBackToTheBiosScan) {
  announce(fw_kind_tag_el64);
  add_entry(other_guid, 0x111);
  put_root_pointer(0xF1230, 2);
  EXPECT_EQ(find_acpi_root_pointer(), 0xF1230u);
  // An empty table is no error either.
  std::fill(system_table.begin(), system_table.end(), 0);
  announce(fw_kind_tag_el64);
  EXPECT_EQ(find_acpi_root_pointer(), 0xF1230u);
}

TEST_F(AcpiRoot, HaltsWhenAnnouncedTablesAreMissing) {
  // The tag alone announces firmware while fw_system_table is still 0.
  block.firmware_info.fw_kind_tag = fw_kind_tag_el64;
  EXPECT_EQ(halt_message(), "EFI support advertised, but unable to locate system table.");
  reset_machine_double();
  announce(fw_kind_tag_el32);
  put_u32(system_table.data() + 0x44, 0);  // ConfigurationTable 0
  EXPECT_EQ(halt_message(), "EFI config table not found.");
}

TEST_F(AcpiRoot, RecordedConfigTableRefusals) {
  u32 table = 7, count = 7;
  EXPECT_EQ(recorded_config_table(&block, &table, &count), -22);  // no firmware
  announce(fw_kind_tag_el32);
  add_entry(other_guid, 1);
  EXPECT_EQ(recorded_config_table(&block, nullptr, &count), -22);
  EXPECT_EQ(recorded_config_table(&block, &table, nullptr), -22);
  // With both outputs supplied the same block succeeds, so the two refusals just above come from
  // the null pointers.
  EXPECT_EQ(recorded_config_table(&block, &table, &count), 0);
  EXPECT_EQ(table, address_of(config.data()));
  EXPECT_EQ(count, 1u);
}

TEST_F(AcpiRoot, EbdaSegmentRule) {
  put_root_pointer(0x420, 0);  // inside both a segment-0x40 and a segment-0x41 EBDA
  // Segment 0x40 would start the scan at 0x400 and find the pointer at 0x420; the result 0 shows
  // that this segment is refused.
  set_ebda_segment(0x40);
  EXPECT_EQ(find_acpi_root_pointer(), 0u);
  set_ebda_segment(0x41);
  EXPECT_EQ(find_acpi_root_pointer(), 0x420u);
  // The EBDA scan covers 1 KiB.
  reset_machine_double();
  set_ebda_segment(0x9000);
  // The last 16-byte step inside the 1 KiB: the start must lie in the window, though the 20-byte
  // structure runs past it.
  put_root_pointer(0x903F0, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x903F0u);
  reset_machine_double();
  set_ebda_segment(0x9000);
  // The first step beyond the window, 0x90000 + 0x400.
  put_root_pointer(0x90400, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0u);
  // A valid EBDA without a candidate leads on to the BIOS area.
  put_root_pointer(0xE0000, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0xE0000u);
  // The EBDA is searched before the BIOS area.
  put_root_pointer(0x90000, 0);
  EXPECT_EQ(find_acpi_root_pointer(), 0x90000u);
}

TEST_F(AcpiRoot, CandidateChecks) {
  struct row { const char* name; void (*spoil)(u8*); u8 revision; bool extended_ok; bool accepted; };
  const row rows[] = {
      {"revision 1, bad extended sum", nullptr, 1, false, true},
      {"revision 2, bad extended sum", nullptr, 2, false, false},
      {"revision 2", nullptr, 2, true, true},
      {"bad signature", [](u8* p) { p[3] = 'p'; }, 0, true, false},
      {"bad base sum", [](u8* p) { p[8] ^= 1; }, 0, true, false},
  };
  // Each row puts a possibly damaged candidate first and a good one behind it, so a rejection
  // shows as the later address rather than as 0.
  for (const row& r : rows) {
    reset_machine_double();
    put_root_pointer(0xE0000, r.revision, r.extended_ok);
    if (r.spoil) r.spoil(fake_memory() + 0xE0000);
    // An extended structure takes 36 bytes, up to 0xE0023, so 0xE0030 is the nearest 16-byte step
    // that does not overwrite it.
    put_root_pointer(0xE0030, 0);  // a later candidate, clear of the first one
    EXPECT_EQ(find_acpi_root_pointer(), r.accepted ? 0xE0000u : 0xE0030u) << r.name;
  }
}

TEST_F(AcpiRoot, LastCandidateReadsPastOneMib) {
  put_root_pointer(0xFFFF0, 2);  // its extended sum covers up to 0x100013
  EXPECT_EQ(find_acpi_root_pointer(), 0xFFFF0u);
  reset_machine_double();
  put_root_pointer(0x100000, 0);  // beyond the BIOS area: never a candidate
  EXPECT_EQ(find_acpi_root_pointer(), 0u);
}

}  // namespace
