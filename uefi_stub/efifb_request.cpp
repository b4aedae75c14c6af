#include "uefi_stub/efifb_request.h"

#include "decompressor/string_helpers.h"

efifb_request_record efifb_request;

bool text_starts_with(const char* text, const char* prefix) {
  return text_compare_n(text, prefix, text_size(prefix)) == 0;
}

namespace {
bool ends_item(const char* at) { return *at == 0 || *at == ','; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Each form returns where it ended when it matched the whole item, else null; only a match
// writes the request.
const char* match_mode(const char* at) {
  if (!text_starts_with(at, "mode=")) return nullptr;
  const char* end;
  u64 number = parse_unsigned64(at + 5, &end, 0);
  if (!ends_item(end)) return nullptr;
  efifb_request.request_kind = efifb_mode;
  efifb_request.request_value = static_cast<u32>(number);
  return end;
}

// "1024x768-32" gives width 1024, height 768, depth 32 and format -1, while "1024x768-bgr" gives
// format 1 and depth 0. The values sit in locals until the item's end is checked, so
// "1024x768-32q" changes nothing.
const char* match_resolution(const char* at) {
  if (!is_digit(*at)) return nullptr;
  const char* end;
  u64 width = parse_unsigned64(at, &end, 10);
  if (end[0] != 'x' || !is_digit(end[1])) return nullptr;
  u64 height = parse_unsigned64(end + 1, &end, 10);
  s32 format = -1;
  u64 depth = 0;
  if (*end == '-') {
    ++end;
    if (text_starts_with(end, "rgb")) {
      format = PixelRedGreenBlueReserved8BitPerColor;
      end += 3;
    } else if (text_starts_with(end, "bgr")) {
      format = PixelBlueGreenRedReserved8BitPerColor;
      end += 3;
    } else if (is_digit(*end)) {
      depth = parse_unsigned64(end, &end, 10);
    } else {
      return nullptr;
    }
  }
  if (!ends_item(end)) return nullptr;
  efifb_request.request_kind = efifb_resolution;
  efifb_request.request_value = static_cast<u32>(width);
  efifb_request.request_height = static_cast<u32>(height);
  efifb_request.request_format = format;
  efifb_request.request_depth = static_cast<u8>(depth);
  return end;
}

// The end test keeps "auto" from matching the start of a longer item such as "automatic".
const char* match_word(const char* at, const char* word, u32 kind) {
  if (!text_starts_with(at, word) || !ends_item(at + text_size(word))) return nullptr;
  efifb_request.request_kind = kind;
  return at + text_size(word);
}
}  // namespace

void parse_efifb_items(const char* text) {
  const char* at = text;
  while (*at) {
    const char* end = match_mode(at);
    if (!end) end = match_resolution(at);
    if (!end) end = match_word(at, "auto", efifb_auto);
    if (!end) end = match_word(at, "list", efifb_list);
    if (!end) {
      // No form matched: pass over the item without a word.
      end = at;
      while (*end && *end != ',') ++end;
    }
    at = *end == ',' ? end + 1 : end;
  }
}
