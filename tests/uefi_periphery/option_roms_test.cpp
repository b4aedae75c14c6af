/*
 * Checks that PCI option ROMs are copied into records on the boot parameters' chain, and that PCI
 * bus masters are quieted. Tests create fake PCI devices through device(), run the stub function
 * on them, and then walk the chain or compare the disconnect and config write logs. Handles are
 * visited in the order the devices were installed, so the order of device() calls decides the
 * expected order of results. Pool contents are checked too, because records stay allocated while
 * handle arrays and failed records must go back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/boot_params.h"
#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/option_roms.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

using ::testing::HasSubstr;

namespace {

std::vector<u8> rom_image(u32 size, u8 seed) {
  std::vector<u8> bytes(size);
  for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed ^ (i * 13));
  return bytes;
}

// Owns the firmware, the boot parameters and the devices for one test. The block starts zeroed,
// which is an empty chain.
class rom_test : public ::testing::Test {
 protected:
  fake_firmware fw;
  alignas(4096) boot_params block{};
  // Held by pointer so that a growing vector does not move a device; the firmware keeps the
  // address of the protocol inside it.
  std::vector<std::unique_ptr<fake_pci>> devices;

  void SetUp() override {
    stub_system_table = &fw.system_table;
    stub_log_threshold = 5;
  }
  fake_pci& device(u16 vendor, u16 id, u16 class_word, u32 bus = 0, u16 command = 0) {
    devices.push_back(std::make_unique<fake_pci>(vendor, id, class_word, command));
    devices.back()->bus = bus;
    // Numbered by order of creation, starting at 1: the third device made in a test reports device
    // number 3 whether or not the others have a ROM.
    devices.back()->device = static_cast<u32>(devices.size());
    devices.back()->install(fw);
    return *devices.back();
  }
  // Follows the links until a zero address. The bound of 20 records keeps a chain that loops back
  // on itself from hanging the test.
  std::vector<const rom*> chain() const {
    std::vector<const rom*> records;
    u32 at = static_cast<u32>(block.boot_header.chain_head_address);
    while (at && records.size() < 20) {
      records.push_back(reinterpret_cast<const rom*>(static_cast<uintptr_t>(at)));
      at = static_cast<u32>(records.back()->next_record_address);
    }
    return records;
  }
};

TEST_F(rom_test, no_pci_devices_leave_an_empty_chain) {
  collect_option_roms(&block);
  EXPECT_EQ(block.boot_header.chain_head_address, 0u);
  EXPECT_EQ(fw.console_text(), "");
}

// The second device has no ROM and leaves no gap: the first record links straight to the third
// device's.
TEST_F(rom_test, roms_are_copied_in_handle_order) {
  device(0x8086, 0x100E, 0x0200, 0).set_rom(rom_image(0x800, 1));
  device(0x1234, 0x1111, 0x0300, 0);  // no ROM
  fake_pci& third = device(0x1AF4, 0x1000, 0x0200, 3);
  third.segment = 1;
  third.function = 2;
  third.set_rom(rom_image(0x1000, 2));
  collect_option_roms(&block);
  std::vector<const rom*> records = chain();
  ASSERT_EQ(records.size(), 2u);
  const rom& first = *records[0];
  EXPECT_EQ(first.record_kind, chain_kind_rom);
  EXPECT_EQ(first.vendor, 0x8086);
  EXPECT_EQ(first.devid, 0x100E);
  EXPECT_EQ(first.rom_length, 0x800u);
  // The body counts the 28 bytes of ROM fields in front of the image, so 0x800 becomes 0x81C.
  EXPECT_EQ(first.body_length, 0x800u + 28);
  EXPECT_EQ(memcmp(first.rom_image, devices[0]->rom_bytes.data(), 0x800), 0);
  const rom& second = *records[1];
  EXPECT_EQ(second.next_record_address, 0u);
  EXPECT_EQ(second.vendor, 0x1AF4);
  EXPECT_EQ(second.segment_number, 1u);
  EXPECT_EQ(second.bus_number, 3u);
  EXPECT_EQ(second.device_number, 3u);
  EXPECT_EQ(second.function_number, 2u);
  EXPECT_EQ(memcmp(second.rom_image, third.rom_bytes.data(), 0x1000), 0);
  // The allocation adds the 16-byte chain header to those 28 bytes, 44 in all in front of the
  // image.
  EXPECT_EQ(fw.live_pool.at(const_cast<rom*>(&second)).size, 0x1000u + 44);
  EXPECT_EQ(fw.live_pool.at(const_cast<rom*>(&second)).type, EfiLoaderData);
  EXPECT_EQ(fw.live_pool.size(), 2u);  // the handle array went back
}

// Exactly 0x1000000 bytes are accepted and one byte more is passed over. A size of 0 counts as no
// ROM even though the image pointer is set. Neither case prints anything.
TEST_F(rom_test, rom_sizes_up_to_16_mib_are_kept) {
  device(1, 1, 0x0200).set_rom(rom_image(0x1000000, 3));
  device(2, 2, 0x0200).set_rom(rom_image(0x1000001, 4));
  fake_pci& empty = device(3, 3, 0x0200);
  empty.set_rom(rom_image(16, 5));
  empty.protocol.RomSize = 0;
  collect_option_roms(&block);
  std::vector<const rom*> records = chain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->vendor, 1);
  EXPECT_EQ(records[0]->rom_length, 0x1000000u);
  EXPECT_EQ(fw.console_text(), "");
}

// The broken device is installed ahead of the good one, so the good record appears only if the
// loop carries on after the failure.
TEST_F(rom_test, a_failing_device_is_skipped_alone) {
  struct row {
    const char* name;
    std::function<void(fake_pci&)> break_it;
    const char* message;
  };
  const row rows[] = {
      {"vendor", [](fake_pci& d) { d.failing_reads.insert(0x00); },
       "EFI stub: ERROR: Failed to read rom->vendor\r\n"},
      {"device", [](fake_pci& d) { d.failing_reads.insert(0x02); },
       "EFI stub: ERROR: Failed to read rom->devid\r\n"},
      {"location", [](fake_pci& d) { d.location_answer = EFI_DEVICE_ERROR; }, ""},
  };
  for (const row& r : rows) {
    // Fresh firmware for each row keeps messages, handles and pool blocks of the rows apart.
    fake_firmware local;
    stub_system_table = &local.system_table;
    boot_params local_block{};
    fake_pci good(7, 7, 0x0200), bad(8, 8, 0x0200);
    bad.set_rom(rom_image(64, 1));
    good.set_rom(rom_image(64, 2));
    bad.install(local);
    good.install(local);
    r.break_it(bad);
    collect_option_roms(&local_block);
    EXPECT_EQ(local.console_text(), r.message) << r.name;
    auto* head = reinterpret_cast<const rom*>(
        static_cast<uintptr_t>(local_block.boot_header.chain_head_address));
    ASSERT_NE(head, nullptr) << r.name;
    EXPECT_EQ(head->vendor, 7) << r.name;
    EXPECT_EQ(head->next_record_address, 0u) << r.name;
    EXPECT_EQ(local.live_pool.size(), 1u) << r.name;  // the failed record went back
  }
}

TEST_F(rom_test, no_pool_for_a_record) {
  device(1, 1, 0x0200).set_rom(rom_image(100, 1));
  // 100 ROM bytes and 44 in front make 144, so this refuses the record alone and lets the handle
  // array through.
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32 size) {
    return size == 144 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  collect_option_roms(&block);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for 'rom'\r\n");
  EXPECT_EQ(block.boot_header.chain_head_address, 0u);
}

// A record already on the chain must stay at its place, with the ROM linked behind it instead of
// replacing the head.
TEST_F(rom_test, records_follow_what_the_chain_already_holds) {
  auto* earlier = static_cast<chain_record*>(fw.allocate_pool(EfiLoaderData, 16));
  *earlier = {0, chain_kind_e820_overflow, 0};
  chain_append(&block, earlier);
  device(1, 1, 0x0200).set_rom(rom_image(8, 1));
  collect_option_roms(&block);
  ASSERT_NE(earlier->next_record_address, 0u);
  EXPECT_EQ(reinterpret_cast<const rom*>(static_cast<uintptr_t>(earlier->next_record_address))->vendor,
            1);
}

// ---- Quiescing bus masters. ----
TEST_F(rom_test, quiescing_stops_drivers_off_bus_0_and_bridges_lose_bus_mastering) {
  // Bit 2 of the command word, value 4, is bus mastering; 0x0007 has it set.
  fake_pci& root_device = device(1, 1, 0x0200, 0, 0x0007);
  fake_pci& vga = device(2, 2, pci_class_vga, 1, 0x0007);  // behind the bridge below
  fake_pci& nic = device(3, 3, 0x0200, 1, 0x0007);
  // On bus 0, so its drivers stay connected, but as a bridge it loses bit 2: 0x0107 becomes 0x0103
  // and the other bits survive.
  fake_pci& bridge = device(4, 4, pci_class_pci_bridge, 0, 0x0107);
  fake_pci& quiet_bridge = device(5, 5, pci_class_pci_bridge, 2, 0x0003);
  fake_pci& lost = device(6, 6, 0x0200, 1);
  // A device whose location cannot be read is left out without a message.
  lost.location_answer = EFI_DEVICE_ERROR;
  quiesce_pci_bus_masters();
  // Off bus 0 the network device and the bridge are disconnected, while the display device is
  // spared so that its output keeps working.
  EXPECT_EQ(fw.disconnected, (std::vector<EFI_HANDLE>{nic.handle, quiet_bridge.handle}));
  EXPECT_EQ(bridge.writes, (std::vector<std::pair<u32, u16>>{{pci_command, 0x0103}}));
  EXPECT_TRUE(quiet_bridge.writes.empty());  // already clear: not written
  EXPECT_TRUE(root_device.writes.empty());
  EXPECT_EQ(root_device.word(pci_command), 0x0007);  // bus 0 keeps its own bit
  EXPECT_TRUE(vga.writes.empty());
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_TRUE(fw.live_pool.empty());
}

// Finding no PCI handles is reported, and so is a refused write. A command word that cannot be
// read is passed over silently and never written, so exactly one message is expected in the second
// part.
TEST_F(rom_test, quiescing_reports_what_it_cannot_do) {
  quiesce_pci_bus_masters();
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
  fw.console.clear();
  fake_pci& bridge = device(4, 4, pci_class_pci_bridge, 0, 0x0004);
  bridge.write_answer = EFI_DEVICE_ERROR;
  fake_pci& unreadable = device(5, 5, pci_class_pci_bridge, 0, 0x0004);
  unreadable.failing_reads.insert(pci_command);
  quiesce_pci_bus_masters();
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
  EXPECT_TRUE(unreadable.writes.empty());
}

}  // namespace
