#include "tools/image_layout.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Fixed English names, indexed by tm_wday and tm_mon, which both count from 0, keep the text
// independent of the locale.
const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Empty text is refused, which also rules out builders such as "@host" and "user@".
bool all_of_class(const std::string& text, const char* allowed_punctuation) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(allowed_punctuation, c)) return false;
  return !text.empty();
}

// "1.2.3-suffix": three dotted numbers, a hyphen, then the distribution and configuration.
bool release_form(const std::string& release) {
  size_t hyphen = release.find('-');
  // The first hyphen ends the version; later ones belong to the suffix. "1.0.0-orvex-generic"
  // splits into "1.0.0" and "orvex-generic", while a hyphen at the very end leaves no suffix and
  // fails.
  if (hyphen == std::string::npos || hyphen + 1 == release.size()) return false;
  std::string version = release.substr(0, hyphen);
  int dots = 0;
  bool digit_before = false;
  for (char c : version) {
    if (c == '.') {
      // A dot needs a digit since the previous dot, so "1..0" and ".1.0" fail here.
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit_before = true;
    } else {
      return false;
    }
  }
  // digit_before catches a version ending in a dot, such as "1.0.", which has two dots but no
  // third number.
  return dots == 2 && digit_before && all_of_class(release.substr(hyphen + 1), "-._+");
}

}  // namespace

std::string make_version_text(const std::string& release, const std::string& builder, std::time_t when) {
  if (!release_form(release))
    throw tool_error("the release \"" + printable(release) + "\" is not a three-part version with a suffix, such as 1.0.0-orvex-generic");
  size_t at = builder.find('@');
  if (at == std::string::npos || !all_of_class(builder.substr(0, at), "-._") ||
      !all_of_class(builder.substr(at + 1), "-._"))
    throw tool_error("the builder \"" + printable(builder) + "\" is not user@host");
  std::tm t{};
  if (!gmtime_r(&when, &t) || t.tm_year + 1900 < 1000 || t.tm_year + 1900 > 9999)
    throw tool_error("the build date " + std::to_string(when) + " has no four-digit year");
  char date[64];
  std::snprintf(date, sizeof date, "%s %s %d %02d:%02d:%02d UTC %d", weekdays[t.tm_wday], months[t.tm_mon],
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
  std::string text = release + " (" + builder + ") #1 SMP PREEMPT " + date;
  if (text.size() > version_text_longest)
    throw tool_error("the version text \"" + text + "\" has " + std::to_string(text.size()) + " characters; at most " +
                     std::to_string(version_text_longest) + " fit: shorten the release or builder name");
  return text;
}

bytes assemble_image(const image_parts& parts) {
  bytes image(setup_area_size, 0);
  if (!parts.setup.empty()) {
    if (parts.setup.size() != setup_area_size)
      throw tool_error("the setup program is " + hex(parts.setup.size()) + " bytes; it must be exactly " +
                       hex(setup_area_size));
    for (uint32_t i = version_text_file_offset; i < version_text_file_offset + version_text_room; ++i)
      if (parts.setup[i])
        throw tool_error("the setup program has data at " + hex(i) + ", inside the hole kept for the version text");
    std::copy(parts.setup.begin() + image_headers_end, parts.setup.end(), image.begin() + image_headers_end);
  } else {
    std::memcpy(image.data() + image_headers_end, placeholder_setup_code, sizeof placeholder_setup_code);
  }
  const linked_part32& part = parts.part;
  header_inputs inputs;
  inputs.stored_end = part32_file_offset + uint32_t(part.stored.size());
  inputs.data_start = part.data_start;
  inputs.image_end = part.image_end;
  inputs.efi_entry = part.efi_entry;
  inputs.packed_kernel_offset = part.packed_kernel - part.start;
  inputs.packed_kernel_length = parts.sizes.packed_kernel_length;
  inputs.unpack_area_size = parts.sizes.unpack_area_size;
  inputs.extended_header_offset = part.extended_header - part.start;
  bytes headers = make_image_headers(inputs);
  std::copy(headers.begin(), headers.end(), image.begin());
  std::memcpy(image.data() + version_text_file_offset, parts.version_text.c_str(), parts.version_text.size() + 1);
  image.resize(setup_area_size + parts.part.stored.size());
  std::memcpy(image.data() + setup_area_size, parts.part.stored.data(), parts.part.stored.size());
  return image;
}

