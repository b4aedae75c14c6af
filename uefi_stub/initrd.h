// The initial ramdisk: from a LoadFile2 provider on the initrd media path, or from the files
// that "initrd=" items of the load options name.
#pragma once

#include "uefi_stub/efi.h"

// Published under ORVEX_EFI_INITRD_MEDIA_GUID (EfiLoaderData) and never freed.
struct __attribute__((packed)) initrd_region {
  u32 region_address;
  u32 region_length;
};
static_assert(sizeof(initrd_region) == 8);
static_assert(offsetof(initrd_region, region_address) == 0);
static_assert(offsetof(initrd_region, region_length) == 4);

// The vendor media device path (one vendor node with ORVEX_EFI_INITRD_MEDIA_GUID, then the
// end node) on which a boot loader offers the initrd through LoadFile2.
constexpr u32 initrd_media_path_bytes = 24;
extern const u8 initrd_media_path[initrd_media_path_bytes];

// Files are read in pieces of this size unless "nochunk" asks for one piece each.
constexpr u32 initrd_read_chunk = 0x100000;

// The device-path-from-text protocol, looked up until a lookup succeeds, then held.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

// Loads, measures and publishes the initrd. EFI_SUCCESS with *region_out untouched when none
// is wanted or found; any other status is an error that has been reported and after which
// nothing of the initrd stays allocated.
EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, u32 soft_limit, u32 hard_limit,
                        initrd_region** region_out);

// Reads every file named by an option_name item of the load options into one run of pages,
// end to end. EFI_SUCCESS when at least one byte was loaded, EFI_NOT_READY when none was
// (address and size 0), else the failing status after everything allocated was released.
EFI_STATUS read_files_from_options(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option_name,
                                   u32 option_name_bytes, u32 soft_limit, u32 hard_limit,
                                   u32* address_out, u32* size_out);
