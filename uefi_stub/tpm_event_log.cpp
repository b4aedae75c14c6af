#include "uefi_stub/tpm_event_log.h"

#include "common/little_endian.h"

#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"
#include "uefi_stub/tpm_event_log_size.h"

namespace {

// Bytes from p to the top of the 32-bit address space: the most any record there can hold.
u32 room_to_top(const u8* p) {
  u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(p));
  return address == 0 ? 0xFFFFFFFFu : 0u - address;
}

constexpr u32 tcg_pcr_event_head = 32;

// Bytes of the valid crypto-agile events at the head of a final-events table.
u32 late_events_size(const u8* table, const u8* first, u32 first_room) {
  u32 bytes = 0;
  // Only the low half of NumberOfEvents counts, read as a signed number.
  s32 count = static_cast<s32>(load_le32(table + 8));
  if (load_le32(table + 8) == 0 && load_le32(table + 12) == 0) return 0;
  const u8* events = table + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
  while (count > 0) {
    const u8* event = events + bytes;
    u32 size = crypto_agile_event_size(event, room_to_top(event), first, first_room);
    if (size == 0 || size > 0xFFFFFFFFu - bytes) break;
    bytes += size;
    --count;
  }
  return bytes;
}

}  // namespace

void publish_tpm_event_log() {
  EFI_BOOT_SERVICES* boot = boot_services();
  EFI_PHYSICAL_ADDRESS log_start = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  u8 format;
  const u8* final_events = nullptr;

  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  if (boot->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&tcg2)) ==
          EFI_SUCCESS &&
      tcg2) {
    EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &log_start,
                                          &last_entry, &truncated);
    if (status == EFI_SUCCESS && log_start != 0) {
      format = tpm_log_format_crypto_agile;
      final_events = static_cast<const u8*>(config_table_by_guid(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
    } else {
      log_start = last_entry = 0;
      status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &log_start, &last_entry,
                                 &truncated);
      if (status != EFI_SUCCESS) return;
      format = tpm_log_format_tcg_1_2;
    }
  } else {
    EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
    if (boot->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                             reinterpret_cast<void**>(&cc)) != EFI_SUCCESS ||
        !cc)
      return;
    EFI_STATUS status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &log_start, &last_entry, &truncated);
    final_events = static_cast<const u8*>(config_table_by_guid(EFI_CC_FINAL_EVENTS_TABLE_GUID));
    format = tpm_log_format_crypto_agile;
    if (status != EFI_SUCCESS) return;
  }
  if (log_start == 0) return;

  // 32-bit arithmetic on the low halves, as the log lies below 4 GiB.
  const u8* first = reinterpret_cast<const u8*>(static_cast<uintptr_t>(static_cast<u32>(log_start)));
  const u8* last = reinterpret_cast<const u8*>(static_cast<uintptr_t>(static_cast<u32>(last_entry)));
  // When the first event is not the last, it ends before the last one begins.
  u32 first_room = last > first ? static_cast<u32>(last - first) : room_to_top(first);
  u64 log_length = 0;
  // A last entry in front of the log's start describes no event of it.
  if (last_entry != 0 && last >= first) {
    u64 last_size;
    if (format == tpm_log_format_tcg_1_2)
      last_size = u64(tcg_pcr_event_head) + load_le32(last + 28);
    else
      last_size = crypto_agile_event_size(last, room_to_top(last), first, first_room);
    log_length = static_cast<u64>(last - first) + last_size;
  }

  // A length the 32-bit record cannot carry is refused like an allocation that cannot be had,
  // before anything is copied.
  tpm_log_copy* record = nullptr;
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  if (log_length <= 0xFFFFFFFFull - 12)
    status = boot->AllocatePool(EfiACPIReclaimMemory, static_cast<u32>(log_length) + 12,
                                reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  u32 late_bytes = 0;
  if (final_events) late_bytes = late_events_size(final_events, first, first_room);

  u32 length = static_cast<u32>(log_length);
  u8* bytes = reinterpret_cast<u8*>(record);
  for (u32 i = 0; i < length + 12; ++i) bytes[i] = 0;
  record->log_length = length;
  record->late_events_bytes = late_bytes;
  record->log_format = format;
  for (u32 i = 0; i < length; ++i) record->log_bytes[i] = first[i];

  if (boot->InstallConfigurationTable(&tpm_log_copy_guid, record) != EFI_SUCCESS)
    boot->FreePool(record);
}
