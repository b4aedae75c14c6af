/*
 * Measures a buffer through the TCG2 protocol or, when that is absent, the confidential-computing
 * one, and logs a tagged event built from a row of event_tag_table. Both take the same record,
 * held in pool only around the call. Once a protocol is found, a failure is logged as a warning
 * and its status returned.
 */
#include "uefi_stub/tagged_event.h"

#include "decompressor/string_helpers.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

// Row order must match tagged_event_initrd (0) and tagged_event_load_options (1). Each length
// counts the NUL: 12 characters give 13.
const event_tag_entry event_tag_table[2] = {
    {9, measure_id_ramdisk, 13, "Orvex initrd"},
    {9, measure_id_arguments, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {
// HeaderSize 4, HeaderVersion 2, PCRIndex 4 and EventType 4 bytes; Size itself is not counted.
constexpr u32 tcg2_event_header_size = 14;
constexpr u32 measure_pcr_index = 9;

EFI_STATUS measure_failed(u32 event_index, EFI_STATUS status) {
  stub_log(STUB_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index,
           status);
  return status;
}
}  // namespace

EFI_STATUS tpm_log_tagged_data(u32 measure_address, u32 measure_length, u32 event_index) {
  if (event_index >= sizeof event_tag_table / sizeof event_tag_table[0])
    return EFI_INVALID_PARAMETER;
  const event_tag_entry& row = event_tag_table[event_index];

  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
  u32 register_index = row.measure_pcr;
  if (boot_services()->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
                                      reinterpret_cast<void**>(&tcg2)) != EFI_SUCCESS)
    tcg2 = nullptr;
  if (!tcg2) {
    if (boot_services()->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                                        reinterpret_cast<void**>(&cc)) != EFI_SUCCESS ||
        !cc)
      return EFI_UNSUPPORTED;
    // TCG2 takes the row's PCR number as it is; here PCR 9 must first be translated to a
    // measurement register.
    EFI_STATUS status = cc->MapPcrToMrIndex(cc, measure_pcr_index, &register_index);
    if (status != EFI_SUCCESS) return measure_failed(event_index, status);
  }

  // For the initrd row 26 + 13 = 39 bytes.
  u32 record_size = sizeof(tagged_event_record) + row.tag_text_length;
  tagged_event_record* record = nullptr;
  EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, record_size,
                                                    reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) return measure_failed(event_index, status);
  record->Size = record_size;
  record->HeaderSize = tcg2_event_header_size;
  record->HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  record->PCRIndex = register_index;
  record->EventType = EV_EVENT_TAG;
  record->taggedEventID = row.tag_id;
  record->taggedEventDataSize = row.tag_text_length;
  move_bytes(record->taggedEventData, row.tag_text, row.tag_text_length);

  EFI_TCG2_EVENT* event = reinterpret_cast<EFI_TCG2_EVENT*>(record);
  if (tcg2)
    status = tcg2->HashLogExtendEvent(tcg2, 0, measure_address, measure_length, event);
  else
    status = cc->HashLogExtendEvent(cc, 0, measure_address, measure_length, event);
  // Freed before the status is tested, so a failed measurement does not leak the record.
  release_pool(&record);
  if (status != EFI_SUCCESS) return measure_failed(event_index, status);
  return EFI_SUCCESS;
}
