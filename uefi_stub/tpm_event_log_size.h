#pragma once
// The size rule for crypto-agile event records (TCG_PCR_EVENT2), kept apart from the
// firmware calls so the host tests and the fuzzer can run it on plain bytes.
#include <stdint.h>

// Bytes that a crypto-agile log's first event (the Spec ID event) must open its data with.
constexpr uint32_t spec_id_signature_bytes = 16;

// Size in bytes of the crypto-agile record at `event`, or 0 when the record or the log's
// first event `first` fails a test. `event_room` and `first_room` are how many bytes from each
// on belong to memory the firmware described: a record that would need more fails, and the
// Spec ID event is read only inside its own EventSize.
uint32_t crypto_agile_event_size(const uint8_t* event, uint32_t event_room, const uint8_t* first,
                                 uint32_t first_room);
