/*
 * Keeps the firmware pointers that the rest of the stub works through; boot_services() and the
 * table scan dereference stub_system_table unchecked, so it must be set before they run.
 */
#include "uefi_stub/stub_globals.h"

#include "decompressor/string_helpers.h"
#include "uefi_stub/stub_machine.h"

EFI_SYSTEM_TABLE* stub_system_table;
EFI_LOADED_IMAGE_PROTOCOL* stub_loaded_image;
EFI_MEMORY_ATTRIBUTE_PROTOCOL* stub_memory_attribute;

void return_to_firmware(EFI_HANDLE image, EFI_STATUS status) {
  boot_services()->Exit(image, status, 0, nullptr);
  // Exit came back (it should not for the running image): nothing sensible is left to run.
  stub_halt_forever();
}

void release_pool_at(void** pointer_address) {
  if (*pointer_address) boot_services()->FreePool(*pointer_address);
}

void* config_table_by_guid(EFI_GUID guid) {
  const EFI_CONFIGURATION_TABLE* table = stub_system_table->ConfigurationTable;
  // GUIDs are compared as 16 raw bytes; an empty table skips the loop and gives null.
  for (UINTN i = 0; i < stub_system_table->NumberOfTableEntries; ++i)
    if (bytes_differ(&table[i].VendorGuid, &guid, sizeof guid) == 0) return table[i].VendorTable;
  return nullptr;
}
