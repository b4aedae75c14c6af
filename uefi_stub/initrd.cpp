/*
 * Loads the initial ramdisk into pages below the caller's limits and publishes its address and
 * length in a configuration table. fetch_initrd asks a LoadFile2 provider on the media path first
 * and turns to the files named in the load options only when that lookup reports EFI_NOT_FOUND.
 * The file route resolves each name to a volume, opens the file there and appends its bytes to one
 * buffer that moves as it grows. Both routes meet in a common tail that measures the data, then
 * installs the table. Each failure path has to release pages by the size they were allocated for,
 * which is why several byte counts are kept apart.
 */
#include "uefi_stub/initrd.h"

#include "common/little_endian.h"
#include "decompressor/string_helpers.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/initrd_items.h"
#include "uefi_stub/page_alloc.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tagged_event.h"

// Each node starts with type, subtype and a little-endian length that includes this 4-byte header:
// 20 for the vendor node with its 16-byte GUID, 4 for the end node, 24 in all.
const u8 initrd_media_path[initrd_media_path_bytes] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* text_to_path_protocol;

namespace {

// EFI_FILE_INFO with room for a 256-unit name: GetInfo's buffer, whose FileName part holds the
// name being resolved until the file is open.
constexpr u32 file_info_bytes = 592;
// The fixed fields of EFI_FILE_INFO before FileName take 80 bytes; with 512 bytes of name that
// makes the 592 of the whole buffer.
constexpr u32 file_info_name_offset = 80;
constexpr u32 path_name_limit_bytes = 512;

// Page rounding in 32-bit arithmetic; r(0) = 0.
u32 page_rounded(u32 bytes) { return ((bytes - 1) | 0xFFF) + 1; }

// The largest total whose page-rounded size still fits 32 bits.
constexpr u32 files_total_limit = 0xFFFFF000u;

// Uses the device the stub's image was loaded from. It leaves the name alone, so the caller opens
// whatever path the name field holds at that point.
EFI_STATUS open_own_volume(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
  EFI_STATUS status = boot_services()->HandleProtocol(
      image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&volume));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  status = volume->OpenVolume(volume, root);
  if (status != EFI_SUCCESS) stub_log(STUB_ERROR "ERROR: Failed to open volume\n");
  return status;
}

// The root directory of the volume that the name names in device-path text, or of the stub's
// own volume when the text leads to none. When a volume was named, its file-path node's
// PathName replaces the name.
EFI_STATUS open_volume_for(EFI_LOADED_IMAGE_PROTOCOL* image, CHAR16* name,
                           EFI_FILE_PROTOCOL** root) {
  EFI_BOOT_SERVICES* boot = boot_services();
  if (!text_to_path_protocol) {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* found = nullptr;
    if (boot->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr,
                             reinterpret_cast<void**>(&found)) == EFI_SUCCESS)
      text_to_path_protocol = found;
  }
  if (!text_to_path_protocol) return open_own_volume(image, root);

  EFI_DEVICE_PATH_PROTOCOL* path = text_to_path_protocol->ConvertTextToDevicePath(name);
  if (!path) return open_own_volume(image, root);
  EFI_HANDLE handle = nullptr;
  // On success LocateDevicePath moves path past the part that matched the volume, so the checks
  // below see the first node behind it. On failure the name is still unchanged and is tried as a
  // path on the stub's own volume.
  if (boot->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS)
    return open_own_volume(image, root);
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* volume = nullptr;
  if (boot->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                           reinterpret_cast<void**>(&volume)) != EFI_SUCCESS)
    return open_own_volume(image, root);

  // Once a volume has matched, a remainder that is not a file path is an error and does not fall
  // back to the stub's own volume.
  if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
    stub_log(STUB_WARNING "WARNING: Unexpected device path node type: (%x, %x)\n", path->Type,
             path->SubType);
    return EFI_LOAD_ERROR;
  }
  u32 node_bytes = load_le16(path->Length);
  // The node length counts its 4-byte header, so 28 leaves 24 bytes, or 12 units, of name. A
  // length below 4 counts as an empty name, since the unsigned subtraction would wrap.
  u32 name_bytes = node_bytes < 4 ? 0 : node_bytes - 4;
  if (name_bytes > path_name_limit_bytes) name_bytes = path_name_limit_bytes;
  move_bytes(name, reinterpret_cast<const u8*>(path) + 4, name_bytes);
  // A PathName without its 0 unit ends where the node ends, and never past the field's last unit.
  u32 end = name_bytes / 2;
  // With 24 name bytes the 0 goes to unit 12. With the full 512 bytes end is 256, outside the
  // field, so the last unit, 255, is overwritten.
  name[end < initrd_name_units - 1 ? end : initrd_name_units - 1] = 0;

  EFI_STATUS status = volume->OpenVolume(volume, root);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;
  stub_log(STUB_ERROR "ERROR: Failed to open volume\n");
  // By now the name holds only the file-path part, so this fallback looks for that same path on
  // the stub's own volume.
  if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) return open_own_volume(image, root);
  return status;
}

// Grows the files buffer to hold new_total bytes: below the soft limit when memory there
// suffices, else below the hard limit; the bytes loaded so far move along.
EFI_STATUS grow_files_buffer(u32* buffer, u32 total, u32 new_total, u32 soft_limit,
                             u32 hard_limit) {
  u32 grown = 0;
  EFI_STATUS status;
  // Only EFI_OUT_OF_RESOURCES leads to the second try; any other status is returned. A soft limit
  // at or above the hard one adds nothing and is skipped.
  if (soft_limit < hard_limit) {
    status = alloc_pages_below(new_total, &grown, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = alloc_pages_below(new_total, &grown, hard_limit);
  } else {
    status = alloc_pages_below(new_total, &grown, hard_limit);
  }
  // Leaves *buffer as it was, so the caller still owns the old pages and can release them with the
  // old total.
  if (status != EFI_SUCCESS) return status;
  // A buffer of 0 means that nothing has been allocated yet. Otherwise the copy has to come before
  // the old pages are freed.
  if (*buffer) {
    move_bytes(reinterpret_cast<void*>(grown), reinterpret_cast<const void*>(*buffer), total);
    free_loader_pages(total, *buffer);
  }
  *buffer = grown;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS read_files_from_options(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* option_name,
                                   u32 option_name_bytes, u32 soft_limit, u32 hard_limit,
                                   u32* address_out, u32* size_out) {
  // Both outputs are needed, and they are written only at the end, so an error return leaves them
  // untouched.
  if (!address_out || !size_out) return EFI_INVALID_PARAMETER;

  const void* options = image->LoadOptions;
  u32 options_size = image->LoadOptionsSize;
  unwrap_load_option(&options, &options_size);
  // The size is in bytes and an item search counts UTF-16 units, so it is halved. Missing options
  // count as 0 units, which skips the loop.
  u32 text_units = options ? options_size / 2 : 0;
  const u8* text = static_cast<const u8*>(options);

  // The total never exceeds 0xFFFFF000, so with "nochunk" the remaining count is always below this
  // value and one request covers the whole file.
  u32 chunk = option_nochunk ? 0xFFFFFFFFu : initrd_read_chunk;
  u32 buffer = 0;
  u32 total = 0;
  u32 position = 0;
  alignas(8) u8 info_bytes[file_info_bytes];
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(info_bytes);
  auto* name = reinterpret_cast<CHAR16*>(info_bytes + file_info_name_offset);
  // Captures buffer by reference, so it frees the pages held at the time of the call, also after a
  // growth has moved them.
  auto release = [&](u32 bytes) { free_loader_pages(bytes, buffer); };

  while (text_units != 0 &&
         next_initrd_item(text, text_units, &position, reinterpret_cast<const u8*>(option_name),
                          option_name_bytes, reinterpret_cast<u16*>(name))) {
    EFI_FILE_PROTOCOL* root = nullptr;
    EFI_STATUS status = open_volume_for(image, name, &root);
    if (status != EFI_SUCCESS) {
      release(total);
      return status;
    }
    // Done after the volume lookup, because device-path text separates its nodes with '/', while
    // firmware file names take backslashes.
    for (CHAR16* unit = name; *unit; ++unit)
      if (*unit == u'/') *unit = u'\\';

    EFI_FILE_PROTOCOL* file = nullptr;
    status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "ERROR: Failed to open file: %ls\n", name);
      root->Close(root);
      release(total);
      return status;
    }
    auto close_both = [&] {
      file->Close(file);
      root->Close(root);
    };

    // Set anew for every file, because GetInfo writes the size it used back into it. The call also
    // overwrites the name, which is not needed once the file is open.
    UINTN info_size = file_info_bytes;
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERROR "ERROR: Failed to get file info\n");
      close_both();
      release(total);
      return status;
    }

    // Sizes and addresses are 32-bit: a file that would carry the page-rounded total past
    // 4 GiB is refused before anything is read.
    u64 file_size = info->FileSize;
    // Compares against the room left instead of adding first, so nothing can wrap. The same test
    // on earlier files keeps total within the limit, and the 64-bit size is checked before it is
    // narrowed below.
    if (file_size > files_total_limit - total) {
      stub_log(STUB_ERROR "ERROR: Initrd files do not fit in 4 GiB\n");
      close_both();
      release(total);
      return EFI_BAD_BUFFER_SIZE;
    }
    u32 new_total = total + static_cast<u32>(file_size);
    // The spare room in the last page is used first: going from 5000 to 6000 bytes stays within
    // 8192, while 9000 needs 12288 and a new buffer. An empty file changes nothing and skips the
    // read loop.
    if (page_rounded(new_total) > page_rounded(total)) {
      status = grow_files_buffer(&buffer, total, new_total, soft_limit, hard_limit);
      if (status != EFI_SUCCESS) {
        stub_log(STUB_ERROR "ERROR: Failed to allocate memory for files\n");
        close_both();
        // A failed growth leaves the old buffer in place, so the old total is its size.
        release(total);
        return status;
      }
    }

    // Each file starts right behind the last byte of the one before, without padding.
    u8* destination = reinterpret_cast<u8*>(buffer) + total;
    u32 remaining = new_total - total;
    while (remaining != 0) {
      // Read takes the wanted count in request and returns the count delivered there, so a short
      // read simply leads to another pass.
      UINTN request = remaining < chunk ? remaining : chunk;
      status = file->Read(file, &request, destination);
      // A read that brings nothing while bytes remain would repeat for ever: the file is
      // shorter than its information said.
      if (status == EFI_SUCCESS && request == 0) status = EFI_END_OF_FILE;
      if (status != EFI_SUCCESS) {
        stub_log(STUB_ERROR "ERROR: Failed to read file\n");
        close_both();
        // The buffer already has room for this file, so it is released by new_total; the old total
        // could leave pages behind.
        release(new_total);
        return status;
      }
      destination += request;
      // The clamp stops the unsigned count at 0 should Read report more than was asked for.
      remaining -= request < remaining ? request : remaining;
    }
    close_both();
    total = new_total;
  }

  *address_out = buffer;
  *size_out = total;
  // Files that are all empty give the same result as no files: nothing was allocated.
  return total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

namespace {

EFI_STATUS initrd_failed(EFI_STATUS status) {
  stub_log(STUB_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // namespace

EFI_STATUS fetch_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, u32 soft_limit, u32 hard_limit,
                        initrd_region** region_out) {
  static constexpr CHAR16 initrd_option_name[] = u"initrd=";
  if (option_noinitrd) return EFI_SUCCESS;
  EFI_BOOT_SERVICES* boot = boot_services();

  u32 address = 0;
  u32 size = 0;
  // Kept apart from size, as a provider may deliver fewer bytes than it announced and the pages
  // must be freed by the allocated amount.
  u32 pages_bytes = 0;  // what the pages were allocated for

  // The cast only satisfies the protocol's signature: LocateDevicePath moves the path pointer and
  // leaves the bytes alone. LoadFile later receives the pointer where the lookup left it.
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<u8*>(initrd_media_path));
  EFI_HANDLE handle = nullptr;
  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
  if (status == EFI_SUCCESS)
    status = boot->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                  reinterpret_cast<void**>(&load_file));
  if (status == EFI_SUCCESS) {
    UINTN probe = 0;
    // A call without a buffer serves to learn the size, so EFI_BUFFER_TOO_SMALL is the one good
    // answer; even EFI_SUCCESS is treated as an error.
    if (load_file->LoadFile(load_file, path, 0, &probe, nullptr) != EFI_BUFFER_TOO_SMALL)
      return initrd_failed(EFI_LOAD_ERROR);
    // This route goes straight to the hard limit; the soft limit applies only to files from the
    // load options.
    status = alloc_pages_below(probe, &address, hard_limit);
    if (status == EFI_SUCCESS) {
      pages_bytes = probe;
      UINTN loaded = probe;
      if (load_file->LoadFile(load_file, path, 0, &loaded, reinterpret_cast<void*>(address)) !=
          EFI_SUCCESS) {
        free_loader_pages(pages_bytes, address);
        return initrd_failed(EFI_LOAD_ERROR);
      }
      stub_log(STUB_INFO "Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n");
      size = loaded;
    }
  }
  // Only a missing provider opens the command line route. One that exists but fails ends in an
  // error, and files are not loaded in its place.
  if (status == EFI_NOT_FOUND) {
    if (!image) return EFI_SUCCESS;
    // The literal has 7 characters and a 0 unit, 16 bytes; taking off 2 leaves the 14 bytes to be
    // searched for.
    status = read_files_from_options(image, initrd_option_name, sizeof initrd_option_name - 2,
                                     soft_limit, hard_limit, &address, &size);
    // Neither status counts as a failure: the boot goes on without an initrd.
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return initrd_failed(status);
    stub_log(STUB_INFO "Loaded initrd from command line option\n");
    pages_bytes = size;
  } else if (status != EFI_SUCCESS) {
    return initrd_failed(status);
  }

  // Measuring is optional: a failure only omits the message, and the initrd is still published.
  if (size != 0 && tpm_log_tagged_data(address, size, tagged_event_initrd) == EFI_SUCCESS)
    stub_log(STUB_INFO "Measured initrd data into PCR 9\n");

  initrd_region* region = nullptr;
  status = boot->AllocatePool(EfiLoaderData, sizeof(initrd_region), reinterpret_cast<void**>(&region));
  if (status == EFI_SUCCESS) {
    region->region_address = address;
    region->region_length = size;
    // The configuration table keeps the pointer, not a copy, so after success the region must stay
    // allocated.
    status = boot->InstallConfigurationTable(&ORVEX_EFI_INITRD_MEDIA_GUID, region);
    if (status != EFI_SUCCESS) boot->FreePool(region);
  }
  if (status != EFI_SUCCESS) {
    // Applies to both routes, since each has set pages_bytes by the time the tail is reached.
    free_loader_pages(pages_bytes, address);
    return initrd_failed(status);
  }
  if (region_out) *region_out = region;
  return EFI_SUCCESS;
}
