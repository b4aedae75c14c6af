// State and small routines that every part of the stub shares.
#pragma once

#include "uefi_stub/efi.h"

// Set once each by efi_stub_entry; they live in zero-initialised data, so they are absent
// (null) until then.
extern EFI_SYSTEM_TABLE* stub_system_table;
extern EFI_LOADED_IMAGE_PROTOCOL* stub_loaded_image;
extern EFI_MEMORY_ATTRIBUTE_PROTOCOL* stub_memory_attribute;

// Ends the image through the firmware's Exit service. Exit does not come back for the running
// image; should a firmware return anyway, the processor is stopped rather than let the stub run
// on into code that expects boot services to be in a state they are not.
[[noreturn]] void return_to_firmware(EFI_HANDLE image, EFI_STATUS status);

// FreePool of the pointer held at pointer_address, when it is not null. The variable itself is
// left as it was.
void release_pool_at(void** pointer_address);
template <typename T>
inline void release_pool(T** pointer_address) {
  release_pool_at(reinterpret_cast<void**>(pointer_address));
}

// VendorTable of the first configuration-table entry whose VendorGuid equals guid, or null.
// Reads the live table on every call.
void* config_table_by_guid(EFI_GUID guid);

// Shorthands for the firmware tables behind stub_system_table.
inline EFI_BOOT_SERVICES* boot_services() { return stub_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES* runtime_services() { return stub_system_table->RuntimeServices; }
