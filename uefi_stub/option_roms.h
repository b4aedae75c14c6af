// PCI option ROMs kept for the kernel, and the quiescing of bus masters before the exit from
// boot services.
#pragma once

#include "uefi_stub/efi.h"

struct boot_params;

// A chain record of kind chain_kind_rom: one EfiLoaderData pool block of RomSize + 44 bytes.
struct __attribute__((packed)) rom {
  u64 next_record_address;
  u32 record_kind;
  u32 body_length;  // RomSize + 28
  u16 vendor;
  u16 devid;
  u64 rom_length;
  u32 segment_number;
  u32 bus_number;
  u32 device_number;
  u32 function_number;
  u8 rom_image[];
};
static_assert(sizeof(rom) == 44);
static_assert(offsetof(rom, next_record_address) == 0);
static_assert(offsetof(rom, record_kind) == 8);
static_assert(offsetof(rom, body_length) == 12);
static_assert(offsetof(rom, vendor) == 16);
static_assert(offsetof(rom, devid) == 18);
static_assert(offsetof(rom, rom_length) == 20);
static_assert(offsetof(rom, segment_number) == 28);
static_assert(offsetof(rom, bus_number) == 32);
static_assert(offsetof(rom, device_number) == 36);
static_assert(offsetof(rom, function_number) == 40);
static_assert(offsetof(rom, rom_image) == 44);

// ROMs larger than this are not copied.
constexpr u64 option_rom_limit = 0x1000000;

// PCI configuration words.
constexpr u32 pci_vendor_id = 0x00;
constexpr u32 pci_device_id = 0x02;
constexpr u32 pci_command = 0x04;
constexpr u32 pci_class_word = 0x0A;
constexpr u16 pci_command_bus_master = 0x0004;
constexpr u16 pci_class_vga = 0x0300;
constexpr u16 pci_class_pci_bridge = 0x0604;

// Appends one rom record per PCI device whose ROM image the firmware holds, in handle order.
// A failure concerns only its device.
void collect_option_roms(boot_params* block);

// Stops the drivers of devices off bus 0 (VGA excepted) and clears Bus Master Enable on every
// PCI-to-PCI bridge.
void quiesce_pci_bus_masters();
