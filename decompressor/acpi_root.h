// Finding the ACPI root system description pointer on the BIOS and 32-bit roads: a value the
// loader recorded, then the EFI configuration tables a UEFI-aware loader recorded, then a scan of
// the BIOS memory areas. All addresses are physical and read through the machine layer.
#pragma once

#include "common/boot_params.h"

enum firmware_kind : u32 { fw_kind_64 = 0, fw_kind_32 = 1, fw_kind_none = 2 };

// A GUID as the 16 bytes EFI_GUID stores (Data1 to Data3 little-endian, then Data4).
struct __attribute__((packed)) config_table_guid {
  u8 bytes[16];
};
static_assert(sizeof(config_table_guid) == 16);

// Physical address of the RSDP, or 0. May halt when boot_params announces UEFI but its tables
// cannot be found.
u64 find_acpi_root_pointer();

firmware_kind efi_firmware_kind(const boot_params* block);
u32 recorded_system_table(const boot_params* block);
// 0 with the ConfigurationTable address and NumberOfTableEntries of the recorded system table, or
// -22 when an out pointer is null, no system table is recorded or the kind is fw_kind_none.
int recorded_config_table(const boot_params* block, u32* table, u32* count);
// VendorTable of the first entry whose VendorGuid equals guid, or 0. With 64-bit firmware an entry
// whose VendorTable lies above 4 GiB ends the search with 0.
u32 recorded_table_search(const boot_params* block, u32 table, u32 count, config_table_guid guid);
