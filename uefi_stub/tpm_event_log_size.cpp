#include "uefi_stub/tpm_event_log_size.h"

#include "common/little_endian.h"

namespace {

// TCG_PCR_EVENT: PCRIndex +0, EventType +4, Digest +8 (20 bytes), EventSize +28, data +32.
constexpr uint32_t pcr_event_head = 32;
constexpr uint32_t ev_no_action = 3;
// TCG_EfiSpecIDEventStruct inside the first event's data: signature at +0 of the data,
// numberOfAlgorithms at +24, digestSizes (4 bytes each) from +28.
constexpr uint32_t spec_id_algorithm_count = 24;
constexpr uint32_t spec_id_digest_sizes = 28;

const char spec_id_signature[spec_id_signature_bytes] = {
    'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0};

// The algorithm count of a valid Spec ID event, 0 when `first` is not one.
uint32_t spec_id_algorithms(const uint8_t* first, uint32_t first_room) {
  if (first_room < pcr_event_head + spec_id_digest_sizes) return 0;
  if (load_le32(first) != 0 || load_le32(first + 4) != ev_no_action) return 0;
  for (uint32_t i = 0; i < 20; ++i)
    if (first[8 + i] != 0) return 0;
  for (uint32_t i = 0; i < spec_id_signature_bytes; ++i)
    if (first[pcr_event_head + i] != uint8_t(spec_id_signature[i])) return 0;
  // The firmware sized this event: its algorithm table must lie inside that size.
  uint32_t data_size = load_le32(first + 28);
  if (data_size < spec_id_digest_sizes || data_size > first_room - pcr_event_head) return 0;
  uint32_t algorithms = load_le32(first + pcr_event_head + spec_id_algorithm_count);
  if (algorithms == 0 || algorithms > (data_size - spec_id_digest_sizes) / 4) return 0;
  return algorithms;
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t* event, uint32_t event_room, const uint8_t* first,
                                 uint32_t first_room) {
  uint32_t algorithms = spec_id_algorithms(first, first_room);
  if (algorithms == 0) return 0;
  // PCRIndex, EventType and the digest count.
  if (event_room < 12) return 0;
  if (load_le32(event + 8) != algorithms) return 0;
  const uint8_t* table = first + pcr_event_head + spec_id_digest_sizes;
  uint32_t at = 12;
  for (uint32_t n = 0; n < algorithms; ++n) {
    if (event_room - at < 2) return 0;
    uint16_t algorithm = load_le16(event + at);
    at += 2;
    uint32_t k = 0;
    while (k < algorithms && load_le16(table + 4 * k) != algorithm) ++k;
    if (k == algorithms) return 0;
    uint32_t digest_size = load_le16(table + 4 * k + 2);
    if (event_room - at < digest_size) return 0;
    at += digest_size;
  }
  if (event_room - at < 4) return 0;
  uint32_t data_size = load_le32(event + at);
  if (data_size == 0 && load_le32(event + 4) == 0) return 0;
  at += 4;
  if (event_room - at < data_size) return 0;
  return at + data_size;
}
