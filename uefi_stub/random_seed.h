// The random seed handed to the kernel as a configuration table.
#pragma once

#include "uefi_stub/efi.h"

// Published under seed_record_guid in EfiACPIReclaimMemory; the allocation may be longer than
// 4 + seed_length.
struct __attribute__((packed)) seed_record {
  u32 seed_length;
  u8 seed_bytes[];
};
static_assert(sizeof(seed_record) == 4);
static_assert(offsetof(seed_record, seed_length) == 0);
static_assert(offsetof(seed_record, seed_bytes) == 4);

constexpr u32 rng_seed_bytes = 32;
// An earlier record longer than this is neither merged nor freed.
constexpr u32 seed_merge_limit = 512;

// Gathers 32 bytes of the RNG protocol, the "RandomSeed" variable (deleted once read) and an
// earlier record, and publishes them as one record. Every buffer that held seed bytes is
// zeroed before it is freed. The caller ignores the status.
EFI_STATUS publish_random_seed();
