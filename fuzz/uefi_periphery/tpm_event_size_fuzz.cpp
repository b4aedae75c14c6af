// The crypto-agile size rule on arbitrary records. The input is the log from its first event;
// its last two bytes pick where the sized event starts. The answer is 0 or fits the room.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi_stub/tpm_event_log_size.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 0x100000) return 0;
  std::vector<uint8_t> log(data, data + size);  // exact size: ASan sees any read past it
  uint32_t offset = (data[size - 2] | data[size - 1] << 8) % size;
  const uint8_t* first = log.data();
  const uint8_t* event = first + offset;
  uint32_t room = static_cast<uint32_t>(size) - offset;
  uint32_t first_room = offset ? offset : static_cast<uint32_t>(size);
  uint32_t event_size = crypto_agile_event_size(event, room, first, first_room);
  if (event_size > room) std::abort();
  if (event_size != 0 && event_size < 18) std::abort();  // head, one digest id and EventSize
  return 0;
}
