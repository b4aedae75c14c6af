// The image checker reads every header of a file it is given without trusting any of them, then
// decodes the compressed kernel, holds it to the packing rules and puts it through unpacking's
// steps. An input that opens with the ELF magic is an unpacked kernel instead, for the steps
// after decoding on their own: a
// mutated stream seldom decodes far enough to reach them.
#include <cstring>
#include <new>

#include "tools/image_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes file(data, data + size);
  try {
    if (size >= 4 && std::memcmp(data, elf_magic, sizeof elf_magic) == 0) {
      // With the relocation_limit its segments give, once it is known, so that the table's
      // checks and unpacking's steps are reached too.
      kernel_facts facts;
      if (!check_unpacked_kernel(file, 0, facts).empty() && facts.relocation_limit)
        check_unpacked_kernel(file, facts.relocation_limit, facts);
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
