// The image's kernel-information record, found by loaders through extended_header_offset.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct __attribute__((packed)) extended_header_record {
  char record_magic[4];        // "KbNw"
  uint32_t fixed_part_bytes;   // 16
  uint32_t whole_record_bytes; // 16: there is no variable part
  uint32_t loader_info_word;
};
static_assert(sizeof(extended_header_record) == 16);
static_assert(offsetof(extended_header_record, record_magic) == 0);
static_assert(offsetof(extended_header_record, fixed_part_bytes) == 4);
static_assert(offsetof(extended_header_record, whole_record_bytes) == 8);
static_assert(offsetof(extended_header_record, loader_info_word) == 12);

constexpr uint32_t extended_header_loader_info = 0x8000000A;

// The record the image carries, and the one a checker expects.
constexpr extended_header_record extended_header_value = {
    {'K', 'b', 'N', 'w'}, sizeof(extended_header_record), sizeof(extended_header_record), extended_header_loader_info};

extern "C" const extended_header_record extended_header;
