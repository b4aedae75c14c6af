// A small UEFI application for the emulator scenarios: it offers an initrd through LoadFile2 on
// the initrd media path, as a boot loader would, then loads and starts orvex.efi from its own
// volume with load options that also name an "initrd=" file (which the stub must not read).
// Built position independent with no load-time relocations, like the stub.
#include "uefi_stub/efi.h"

namespace {

// Bytes the provider serves: a pattern the scenario recomputes.
constexpr u32 served_bytes = 20011;
u8 served_at(u32 i) { return static_cast<u8>(i * 31 + 7); }

EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN boot_policy,
                            UINTN* size, void* buffer) {
  if (boot_policy) return EFI_UNSUPPORTED;
  if (!size) return EFI_INVALID_PARAMETER;
  if (!buffer || *size < served_bytes) {
    *size = served_bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  u8* out = static_cast<u8*>(buffer);
  for (u32 i = 0; i < served_bytes; ++i) out[i] = served_at(i);
  *size = served_bytes;
  return EFI_SUCCESS;
}

// The vendor media node with the initrd media GUID, then the end node.
const u8 media_path[24] = {0x04, 0x03, 20,   0,    0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                           0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 4,    0};

EFI_LOAD_FILE2_PROTOCOL provider;
u8 stub_path[1024];

void say(EFI_SYSTEM_TABLE* system, const CHAR16* text) {
  system->ConOut->OutputString(system->ConOut, text);
}

u32 node_length(const u8* node) { return node[2] | node[3] << 8; }

// The volume's device path with a file-path node for name in place of its end node.
bool path_to_file(const u8* volume, const CHAR16* name, u8* out, u32 room) {
  u32 at = 0;
  while (!(volume[at] == 0x7F && volume[at + 1] == 0xFF)) {
    u32 length = node_length(volume + at);
    if (length < 4 || at + length > room / 2) return false;
    at += length;
  }
  for (u32 i = 0; i < at; ++i) out[i] = volume[i];
  u32 units = 0;
  while (name[units]) ++units;
  u32 length = 4 + 2 * (units + 1);
  if (at + length + 4 > room) return false;
  out[at] = 0x04;
  out[at + 1] = 0x04;
  out[at + 2] = static_cast<u8>(length);
  out[at + 3] = static_cast<u8>(length >> 8);
  for (u32 i = 0; i <= units; ++i) {
    out[at + 4 + 2 * i] = static_cast<u8>(name[i]);
    out[at + 5 + 2 * i] = static_cast<u8>(name[i] >> 8);
  }
  at += length;
  out[at] = 0x7F;
  out[at + 1] = 0xFF;
  out[at + 2] = 4;
  out[at + 3] = 0;
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI initrd_loader_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  static const CHAR16 stub_name[] = u"\\orvex.efi";
  static const CHAR16 options[] = u"orvex.efi efi=debug initrd=\\second.img";
  EFI_BOOT_SERVICES* boot = system->BootServices;

  provider.LoadFile = load_file;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = boot->InstallProtocolInterface(
      &handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE, const_cast<u8*>(media_path));
  if (status == EFI_SUCCESS)
    status = boot->InstallProtocolInterface(&handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                            EFI_NATIVE_INTERFACE, &provider);
  if (status != EFI_SUCCESS) {
    say(system, u"initrd-loader: cannot install LoadFile2\r\n");
    return status;
  }

  EFI_LOADED_IMAGE_PROTOCOL* self = nullptr;
  void* volume = nullptr;
  boot->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&self));
  if (!self || boot->HandleProtocol(self->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &volume) !=
                   EFI_SUCCESS ||
      !path_to_file(static_cast<const u8*>(volume), stub_name, stub_path, sizeof stub_path)) {
    say(system, u"initrd-loader: no path to orvex.efi\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE stub = nullptr;
  status = boot->LoadImage(0, image, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(stub_path), nullptr,
                           0, &stub);
  if (status != EFI_SUCCESS) {
    say(system, u"initrd-loader: LoadImage failed\r\n");
    return status;
  }
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  boot->HandleProtocol(stub, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&loaded));
  if (loaded) {
    loaded->LoadOptions = const_cast<CHAR16*>(options);
    loaded->LoadOptionsSize = sizeof options;
  }
  say(system, u"initrd-loader: starting orvex.efi\r\n");
  return boot->StartImage(stub, nullptr, nullptr);
}
