// The UEFI road's entry point and main sequence.
#pragma once

#include "uefi_stub/efi.h"

// The PE/COFF entry point: the firmware calls it with both arguments on the stack.
extern "C" EFI_STATUS EFIAPI uefi_application_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system);

// The main sequence; ends in the kernel or through the firmware's Exit. It returns only when
// system is no EFI system table (EFI_INVALID_PARAMETER): no service behind it can be trusted,
// Exit included.
EFI_STATUS efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system);

// Bytes of the kernel region: the larger of the unpack area and the unpacked kernel, rounded
// up to output_alignment.
u32 kernel_region_size();

// Error callback handed to unpack_kernel_image: prints the unpacker's message as a warning.
void report_unpack_failure(const char* message);
