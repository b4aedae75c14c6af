// The copy of the TPM event log that outlives boot services.
#pragma once

#include "uefi_stub/efi.h"

constexpr u8 tpm_log_format_tcg_1_2 = 1;
constexpr u8 tpm_log_format_crypto_agile = 2;

// Published under tpm_log_copy_guid in EfiACPIReclaimMemory: 12 + log_length bytes, the last
// three of them 0.
struct __attribute__((packed)) tpm_log_copy {
  u32 log_length;
  u32 late_events_bytes;  // valid events at the head of the final-events table at copy time
  u8 log_format;
  u8 log_bytes[];
};
static_assert(sizeof(tpm_log_copy) == 9);
static_assert(offsetof(tpm_log_copy, log_length) == 0);
static_assert(offsetof(tpm_log_copy, late_events_bytes) == 4);
static_assert(offsetof(tpm_log_copy, log_format) == 8);
static_assert(offsetof(tpm_log_copy, log_bytes) == 9);

// Copies the log of the TCG2 protocol (or of the confidential-computing protocol) and
// publishes it. Best effort: nothing it meets stops the boot.
void publish_tpm_event_log();
