/*
 * Copies the option ROM images that the firmware holds for PCI devices into pool blocks on the
 * boot block's record chain, and separately takes bus mastering away from PCI bridges. Both jobs
 * enumerate the handles that carry the PCI I/O protocol and pass over a device whose protocol
 * lookup or configuration reads fail. The ROM pass links a record only once it is complete; the
 * quiescing pass deals with drivers first and bridges second. Both need boot services still
 * running.
 */
#include "uefi_stub/option_roms.h"

#include "common/boot_params.h"
#include "decompressor/string_helpers.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

namespace {

EFI_PCI_IO_PROTOCOL* pci_io_on(EFI_HANDLE handle) {
  EFI_PCI_IO_PROTOCOL* pci = nullptr;
  if (boot_services()->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID,
                                      reinterpret_cast<void**>(&pci)) != EFI_SUCCESS)
    return nullptr;
  return pci;
}

EFI_STATUS read_config_word(EFI_PCI_IO_PROTOCOL* pci, u32 offset, u16* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

}  // namespace

void collect_option_roms(boot_params* block) {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (boot->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS)
    return;

  // The chain may already hold records, so its end is found once here and then carried along in
  // tail, which spares a walk for each ROM.
  chain_record* tail = chain_tail(block);
  for (u32 i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_on(handles[i]);
    if (!pci) continue;
    if (!pci->RomImage || pci->RomSize == 0 || pci->RomSize > option_rom_limit) continue;
    // The limit of 0x1000000 makes this narrowing lossless and keeps the size sums below within 32
    // bits.
    u32 rom_size = static_cast<u32>(pci->RomSize);

    rom* record = nullptr;
    if (boot->AllocatePool(EfiLoaderData, rom_size + sizeof(rom), reinterpret_cast<void**>(&record)) !=
        EFI_SUCCESS) {
      stub_log(STUB_ERROR "ERROR: Failed to allocate memory for 'rom'\n");
      continue;
    }
    fill_bytes(record, 0, sizeof(rom));
    record->record_kind = chain_kind_rom;
    // The length counts what follows the 16-byte chain head, the other rom fields included: a
    // 65536-byte image takes a 65580-byte block and gives 65564 here.
    record->body_length = rom_size + (sizeof(rom) - sizeof(chain_record));
    record->rom_length = rom_size;

    u16 word = 0;
    if (read_config_word(pci, pci_vendor_id, &word) != EFI_SUCCESS) {
      stub_log(STUB_ERROR "ERROR: Failed to read rom->vendor\n");
      boot->FreePool(record);
      continue;
    }
    record->vendor = word;
    if (read_config_word(pci, pci_device_id, &word) != EFI_SUCCESS) {
      stub_log(STUB_ERROR "ERROR: Failed to read rom->devid\n");
      boot->FreePool(record);
      continue;
    }
    record->devid = word;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) {
      boot->FreePool(record);
      continue;
    }
    record->segment_number = segment;
    record->bus_number = bus;
    record->device_number = device;
    record->function_number = function;
    move_bytes(record->rom_image, pci->RomImage, rom_size);

    // Linked last, so the failure paths above can free the record while nothing in the chain
    // points to it.
    chain_link(block, tail, reinterpret_cast<chain_record*>(record));
    tail = reinterpret_cast<chain_record*>(record);
  }
  release_pool(&handles);
}

void quiesce_pci_bus_masters() {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_HANDLE* handles = nullptr;
  UINTN count = 0;
  if (boot->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &count, &handles) !=
      EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Failed to locate PCI I/O handles\n");
    return;
  }

  // Drivers of devices off the root bus stop first, so they start no DMA of their own; display
  // controllers keep theirs, as the console depends on them.
  for (u32 i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_on(handles[i]);
    if (!pci) continue;
    UINTN segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    // Bus 0 is skipped in whichever segment it lies, as segment is not compared.
    if (bus == 0) continue;
    u16 class_word;
    if (read_config_word(pci, pci_class_word, &class_word) != EFI_SUCCESS) continue;
    if (class_word == pci_class_vga) continue;
    boot->DisconnectController(handles[i], nullptr, nullptr);
  }

  // Then every bridge loses bus mastering, which cuts what lies behind it off from memory.
  for (u32 i = 0; i < count; ++i) {
    // A display controller spared above also loses its path to memory here when it sits behind a
    // bridge.
    EFI_PCI_IO_PROTOCOL* pci = pci_io_on(handles[i]);
    if (!pci) continue;
    u16 class_word;
    if (read_config_word(pci, pci_class_word, &class_word) != EFI_SUCCESS) continue;
    if (class_word != pci_class_pci_bridge) continue;
    u16 command;
    if (read_config_word(pci, pci_command, &command) != EFI_SUCCESS) continue;
    if (!(command & pci_command_bus_master)) continue;
    // Clears bit 2 alone: a command word of 0x0007 is written back as 0x0003, so the bridge keeps
    // decoding I/O and memory.
    command &= static_cast<u16>(~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command, 1, &command) != EFI_SUCCESS)
      stub_log(STUB_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
  release_pool(&handles);
}
