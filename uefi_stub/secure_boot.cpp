#include "uefi_stub/secure_boot.h"

#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

u8 query_secure_boot_state() {
  static constexpr CHAR16 secure_boot_name[] = u"SecureBoot";
  static constexpr CHAR16 setup_mode_name[] = u"SetupMode";
  static constexpr CHAR16 mok_state_name[] = u"MokSBStateRT";
  EFI_RUNTIME_SERVICES* runtime = runtime_services();

  // One byte of room: a longer value answers EFI_BUFFER_TOO_SMALL and counts as unreadable.
  u8 secure_boot;
  UINTN size = 1;
  EFI_STATUS status =
      runtime->GetVariable(secure_boot_name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return signing_off;
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return signing_unreadable;
  }

  // A failed read leaves the 0: firmware without the variable is taken as in user mode.
  u8 setup_mode = 0;
  size = 1;
  runtime->GetVariable(setup_mode_name, &EFI_GLOBAL_VARIABLE, nullptr, &size, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return signing_off;

  // The first-stage loader reports validation switched off through a volatile variable; a
  // non-volatile one could have been planted before boot and is not believed.
  u8 mok_state;
  u32 attributes = 0;
  size = 1;
  status = runtime->GetVariable(mok_state_name, &mok_vendor_guid, &attributes, &size, &mok_state);
  if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
    return signing_off;

  stub_log(STUB_INFO "UEFI Secure Boot is enabled.\n");
  return signing_on;
}
