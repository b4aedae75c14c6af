// The image checker reads every header of a file it is given without trusting any of them.
#include "tools/image_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes file(data, data + size);
  // Most inputs stop at the length check; let short ones grow into the header area.
  if (file.size() < 0x4200) file.resize(0x4200, 0);
  try {
    image_facts facts;
    check_image(file, facts);
  } catch (const tool_error&) {
  }
  return 0;
}
