/*
 * Combines fresh RNG output, a stored variable and an earlier seed record into one pool block and
 * installs it as a configuration table. The block is sized for all three sources up front, and
 * count then tracks the bytes filled, so a source that fails leaves no gap. The earlier record
 * stays installed and untouched until the new one has replaced it.
 */
#include "uefi_stub/random_seed.h"

#include "decompressor/string_helpers.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

namespace {

// Seed bytes must not survive in memory that goes back to the firmware; volatile keeps the
// compiler from dropping stores to a block that is freed right after.
void wipe(void* buffer, u32 bytes) {
  volatile u8* at = static_cast<volatile u8*>(buffer);
  for (u32 i = 0; i < bytes; ++i) at[i] = 0;
}

void warn_retaining(const seed_record* earlier) {
  if (earlier) stub_log(STUB_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS publish_random_seed() {
  static constexpr CHAR16 random_seed_name[] = u"RandomSeed";
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_RUNTIME_SERVICES* runtime = runtime_services();

  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = boot->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
                                           reinterpret_cast<void**>(&rng));
  EFI_STATUS locate_status = status;
  if (status != EFI_SUCCESS) rng = nullptr;

  UINTN variable_bytes = 0;
  // Asks only for the size; if variable_bytes is still 0 afterwards, that counts as no variable.
  runtime->GetVariable(random_seed_name, &seed_record_guid, nullptr, &variable_bytes, nullptr);
  if (!rng && variable_bytes == 0) return locate_status;

  auto* earlier = static_cast<seed_record*>(config_table_by_guid(seed_record_guid));
  u32 merge_bytes = earlier && earlier->seed_length <= seed_merge_limit ? earlier->seed_length : 0;

  u64 wanted = 4ull + (rng ? rng_seed_bytes : 0) + variable_bytes + merge_bytes;
  // Clamped rather than wrapped: a huge variable size must not turn into a small block that the
  // later reads overrun.
  u32 record_bytes = wanted > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(wanted);
  seed_record* record = nullptr;
  // e820_type_of reports this memory type apart from ordinary memory, so the kernel does not take
  // the block for free RAM.
  status = boot->AllocatePool(EfiACPIReclaimMemory, record_bytes, reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    warn_retaining(earlier);
    return status;
  }

  u32 count = 0;
  if (rng) {
    status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, rng_seed_bytes, record->seed_bytes);
    if (status == EFI_UNSUPPORTED)
      status = rng->GetRNG(rng, nullptr, rng_seed_bytes, record->seed_bytes);
    if (status == EFI_SUCCESS) count = rng_seed_bytes;
  }

  if (variable_bytes != 0) {
    UINTN read_bytes = variable_bytes;
    status = runtime->GetVariable(random_seed_name, &seed_record_guid, nullptr, &read_bytes,
                                  record->seed_bytes + count);
    // The bytes count only if the deletion succeeds too; otherwise the same seed could be used
    // again on a later boot.
    if (status == EFI_SUCCESS)
      status = runtime->SetVariable(random_seed_name, &seed_record_guid, 0, 0, nullptr);
    if (status == EFI_SUCCESS)
      count += read_bytes;
    else
      wipe(record->seed_bytes + count, variable_bytes);
  }

  // An earlier record alone is not republished. With 32 bytes from each of the three sources,
  // seed_length becomes 96.
  if (count != 0) {
    if (merge_bytes != 0) {
      move_bytes(record->seed_bytes + count, earlier->seed_bytes, merge_bytes);
      count += merge_bytes;
    }
    record->seed_length = count;
    status = boot->InstallConfigurationTable(&seed_record_guid, record);
    if (status == EFI_SUCCESS) {
      // The table now points to the new record, so the old one can go; after a failed install it
      // must remain.
      if (merge_bytes != 0) {
        wipe(earlier->seed_bytes, merge_bytes);
        boot->FreePool(earlier);
      }
      return EFI_SUCCESS;
    }
  }

  wipe(record, record_bytes);
  boot->FreePool(record);
  stub_log(STUB_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  warn_retaining(earlier);
  return status;
}
