// Measuring a buffer into PCR 9 with a TCG tagged event.
#pragma once

#include "uefi_stub/efi.h"

constexpr u32 measure_id_ramdisk = 0x8F3B22EC;
constexpr u32 measure_id_arguments = 0x8F3B22ED;
constexpr u32 tagged_event_initrd = 0;
constexpr u32 tagged_event_load_options = 1;

struct __attribute__((packed)) event_tag_entry {
  u32 measure_pcr;
  u32 tag_id;
  u32 tag_text_length;  // NUL included
  char tag_text[52];
};
static_assert(sizeof(event_tag_entry) == 64);
static_assert(offsetof(event_tag_entry, measure_pcr) == 0);
static_assert(offsetof(event_tag_entry, tag_id) == 4);
static_assert(offsetof(event_tag_entry, tag_text_length) == 8);
static_assert(offsetof(event_tag_entry, tag_text) == 12);

extern const event_tag_entry event_tag_table[2];

// The record handed to HashLogExtendEvent: an EFI_TCG2_EVENT whose data is a tagged event.
struct __attribute__((packed)) tagged_event_record {
  u32 Size;
  u32 HeaderSize;
  u16 HeaderVersion;
  u32 PCRIndex;
  u32 EventType;
  u32 taggedEventID;
  u32 taggedEventDataSize;
  char taggedEventData[];
};
static_assert(sizeof(tagged_event_record) == 26);
static_assert(offsetof(tagged_event_record, Size) == 0);
static_assert(offsetof(tagged_event_record, HeaderSize) == 4);
static_assert(offsetof(tagged_event_record, HeaderVersion) == 8);
static_assert(offsetof(tagged_event_record, PCRIndex) == 10);
static_assert(offsetof(tagged_event_record, EventType) == 14);
static_assert(offsetof(tagged_event_record, taggedEventID) == 18);
static_assert(offsetof(tagged_event_record, taggedEventDataSize) == 22);
static_assert(offsetof(tagged_event_record, taggedEventData) == 26);

// Hashes [measure_address, + measure_length) into PCR 9 (or the register a confidential-
// computing platform maps it to) and logs the row's tagged event. EFI_UNSUPPORTED, silently,
// when the platform has neither measurement protocol.
EFI_STATUS tpm_log_tagged_data(u32 measure_address, u32 measure_length, u32 event_index);
