// Whether UEFI Secure Boot is in force, reduced to the value of boot_signing_status.
#pragma once

#include "common/boot_params.h"  // the signing_* values
#include "uefi_stub/efi.h"

// Reads "SecureBoot", "SetupMode" and the first-stage loader's "MokSBStateRT". Never fails:
// an unreadable "SecureBoot" is reported and gives signing_unreadable.
u8 query_secure_boot_state();
