// Arbitrary "efifb:" item lists.
#include <cstdlib>
#include <string>

#include "uefi_stub/efifb_request.h"

// Parses the input as a NUL-terminated item list and aborts if the resulting kind, or a resolution
// request's format, is out of range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string items(reinterpret_cast<const char*>(data), size);
  // The request is global, so an earlier input's result would otherwise carry over.
  efifb_request = {};
  parse_efifb_items(items.c_str());
  if (efifb_request.request_kind > efifb_list) std::abort();
  if (efifb_request.request_kind == efifb_resolution && efifb_request.request_format != -1 &&
      efifb_request.request_format != 0 && efifb_request.request_format != 1)
    std::abort();
  return 0;
}
