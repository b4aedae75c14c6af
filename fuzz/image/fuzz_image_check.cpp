// The image checker reads every header of a file it is given without trusting any of them, then
// decodes the compressed kernel and puts it through unpacking's steps. An input that opens with
// the ELF magic is an unpacked kernel instead, for the steps after decoding on their own: a
// mutated stream seldom decodes far enough to reach them.
#include <cstring>
#include <new>

#include "tools/image_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes file(data, data + size);
  try {
    if (size >= 4 && std::memcmp(data, "\x7F" "ELF", 4) == 0) {
      // Relocations may then name any word of the unpacked bytes, the most a sound image allows.
      kernel_facts facts;
      uint32_t length = uint32_t(size);
      check_unpacked_kernel(file, length - 4, length, facts);
      return 0;
    }
    // Most inputs stop at the length check; let short ones grow into the header area.
    if (file.size() < 0x4200) file.resize(0x4200, 0);
    image_facts facts;
    check_image(file, facts);
  } catch (const tool_error&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
