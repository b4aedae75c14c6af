// The periphery's steps inside the stub's main sequence, with a stand-in for the unpacker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/boot_params.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "tests/uefi/stub_fixture.h"
#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/option_roms.h"
#include "uefi_stub/stub_entry.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/tagged_event.h"

using ::testing::HasSubstr;

build_sizes_record build_sizes = {0x988000, 0x3B000, 0x7BA000, 0x51A000, 0x300000, 0x890DD4};
u32 relocation_limit = 0x800000;

// Ignores its arguments, writes no memory and returns a fixed value, which is why the fixture can
// leave fixed pages without backing.
u32 unpack_kernel_image(u32, u32, void (*)(const char*)) { return 0x1000; }

namespace {

// Runs the whole stub entry on a fake machine with memory and a boot volume. The volume sits on
// the loaded image's own DeviceHandle, where a bare file name such as initrd.img is looked up.
class sequence_test : public stub_test {
 public:
  fake_volume own;
  sequence_test() {
    text_to_path_protocol = nullptr;
    fw.back_fixed_pages = false;  // the stand-in writes nothing into the kernel region
    fw.add_memory(EfiConventionalMemory, 0, 0xA0);
    fw.add_memory(EfiConventionalMemory, 0x200000, 0x3E00);
    own.install(fw, fw.loaded_image.DeviceHandle);
  }
  // The fakes end a run by throwing: entering the kernel gives true, while Exit stores its status
  // in exit_status and gives false. Code after efi_stub_entry() is therefore not reached in either
  // case.
  bool boots() {
    try {
      efi_stub_entry(fw.image_handle, &fw.system_table);
    } catch (const fake_kernel_entered&) {
      return true;
    } catch (const fake_exit_called& exit) {
      exit_status = exit.status;
    }
    return false;
  }
  boot_params* block() const { return active_boot_params; }
  EFI_STATUS exit_status = EFI_SUCCESS;
};

TEST_F(sequence_test, the_kernel_receives_what_the_periphery_gathered) {
  own.add("initrd.img", std::vector<u8>(3000, 0x5A));
  fw.set_load_options(u"root=/dev/vda initrd=initrd.img");
  fake_gop gop;
  gop.modes = {{1024, 768, PixelBlueGreenRedReserved8BitPerColor}};
  gop.install(fw, true);
  fake_pci nic(0x8086, 0x100E, 0x0200);
  nic.set_rom(std::vector<u8>(512, 0x55));
  nic.install(fw);
  ASSERT_TRUE(boots()) << console();

  const boot_header& header = block()->boot_header;
  // The initrd is reported twice, in this configuration table and in the boot header, and both
  // must name the same address.
  auto* region = static_cast<initrd_region*>(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(header.initrd_address, region->region_address);
  EXPECT_EQ(header.initrd_length, 3000u);
  EXPECT_EQ(block()->initrd_address_high, 0u);
  EXPECT_EQ(block()->initrd_length_high, 0u);
  // The files are asked for below the block's initrd_ceiling first.
  bool initrd_pages_found = false;
  for (const fake_firmware::page_call& call : fw.page_calls)
    if (call.status == EFI_SUCCESS && call.address == header.initrd_address) {
      initrd_pages_found = true;
      EXPECT_EQ(call.requested, header.initrd_ceiling);
    }
  // Without this check the loop would also pass when no page call matched the initrd's address.
  EXPECT_TRUE(initrd_pages_found);
  EXPECT_EQ(block()->boot_signing_status, signing_off);
  EXPECT_EQ(block()->display_info.display_type, display_uefi_frame);
  EXPECT_EQ(block()->display_info.x_resolution, 1024);
  // The header holds the chain's head as a plain integer, hence the cast. The adapter's ROM is
  // expected as the first record, with the vendor from its configuration space.
  auto* first = reinterpret_cast<const rom*>(static_cast<uintptr_t>(header.chain_head_address));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->record_kind, chain_kind_rom);
  EXPECT_EQ(first->vendor, 0x8086);
  EXPECT_EQ(console(), "");
}

TEST_F(sequence_test, an_empty_initrd_from_load_file2_is_neither_handed_over_nor_measured) {
  fake_load_file2 provider;
  // The probe announces 4096 bytes but the load brings 0, so the length must come from the load.
  // The region is still published, with length 0, while the boot block's fields stay zero.
  provider.data = std::vector<u8>(4096, 0x5A);  // what the size probe announces
  provider.delivers_nothing = true;
  provider.install(fw);
  fake_tcg2 tpm;
  tpm.install(fw);
  ASSERT_TRUE(boots()) << console();
  auto* region = static_cast<initrd_region*>(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->region_length, 0u);
  EXPECT_EQ(block()->boot_header.initrd_address, 0u);
  EXPECT_EQ(block()->boot_header.initrd_length, 0u);
  EXPECT_EQ(block()->initrd_address_high, 0u);
  EXPECT_EQ(block()->initrd_length_high, 0u);
  // Other events may be measured; only one with the ramdisk tag would be wrong.
  for (const fake_tcg2::measurement& m : tpm.measurements)
    EXPECT_NE(m.tag_id, measure_id_ramdisk);
}

TEST_F(sequence_test, an_initrd_that_fails_to_load_ends_the_boot) {
  fw.set_load_options(u"initrd=missing");
  EXPECT_FALSE(boots());
  EXPECT_EQ(exit_status, EFI_NOT_FOUND);
  // 0x8000000e is EFI_NOT_FOUND in 32 bits: the error bit 31 plus code 14.
  EXPECT_THAT(console(), HasSubstr("EFI stub: ERROR: Failed to load initrd: 0x8000000e\r\n"
                                   "EFI stub: ERROR: efi_stub_entry() failed!\r\n"));
}

TEST_F(sequence_test, bus_masters_are_quiesced_only_when_asked) {
  for (bool asked : {false, true}) {
    fake_firmware local;
    // Stub state is global, so each pass must drop what the previous one left before it uses its
    // own firmware.
    reset_stub_state();
    stub_system_table = &local.system_table;
    local.back_fixed_pages = false;
    local.add_memory(EfiConventionalMemory, 0x200000, 0x3E00);
    local.set_load_options(asked ? u"efi=disable_early_pci_dma" : u"quiet");
    fake_pci bridge(0x8086, 0x2448, pci_class_pci_bridge, 0x0007);
    bridge.install(local);
    // The bridge as each map read finds it, by the key of that map. The map handed to the
    // first ExitBootServices is the final one: it must already show what the quiescing gave
    // back, not merely a retry after it.
    std::map<u32, u16> command_by_map_key;
    local.before_get_memory_map = [&] {
      command_by_map_key[local.map_key] = bridge.word(pci_command);
    };
    // Only kernel entry is caught. If the stub exits instead, that exception escapes and fails the
    // test.
    try {
      efi_stub_entry(local.image_handle, &local.system_table);
    } catch (const fake_kernel_entered&) {
    }
    // Command bit 2 enables bus mastering: 0x0007 without 0x0004 is 0x0003, so I/O and memory
    // decoding stay on.
    EXPECT_EQ(bridge.word(pci_command), asked ? 0x0003 : 0x0007) << asked;
    ASSERT_FALSE(local.exit_boot_services_keys.empty());
    // Had the bridge been quiesced after the final map was read, the entry for this key would
    // still show 0x0007.
    EXPECT_EQ(command_by_map_key[local.exit_boot_services_keys.front()], asked ? 0x0003 : 0x0007)
        << asked;
  }
}

}  // namespace
