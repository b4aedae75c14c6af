#include "tools/image_layout.h"

#include "entry32/entry_stage_layout.h"
#include "entry32/extended_header.h"
#include "setup16/setup_main.h"
#include "tools/image_headers.h"
#include "tools/lzma_pack.h"

#include <algorithm>
#include <cctype>

namespace {

// Without a setup program a BIOS loader still finds a first instruction: it stops the machine.
constexpr uint8_t placeholder_setup_code[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp to hlt

const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whether [at, end) is a sequence of certificate entries, each 8-byte aligned, that fills it.
bool whole_certificate_entries(const bytes& image, uint64_t at, uint64_t end) {
  if (at >= end) return false;
  while (at < end) {
    if (end - at < sizeof(win_certificate)) return false;
    auto entry = read_record<win_certificate>(image, at, "certificate entry");
    if (entry.dwLength < sizeof(win_certificate) || entry.dwLength > end - at) return false;
    at += (uint64_t(entry.dwLength) + 7) & ~uint64_t(7);
  }
  return at == end;
}

}  // namespace

namespace {

bool all_of_class(const std::string& text, const char* allowed_punctuation) {
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr(allowed_punctuation, c)) return false;
  return !text.empty();
}

// "1.2.3-suffix": three dotted numbers, a hyphen, then the distribution and configuration.
bool release_form(const std::string& release) {
  size_t hyphen = release.find('-');
  if (hyphen == std::string::npos || hyphen + 1 == release.size()) return false;
  std::string version = release.substr(0, hyphen);
  int dots = 0;
  bool digit_before = false;
  for (char c : version) {
    if (c == '.') {
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      digit_before = true;
    } else {
      return false;
    }
  }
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

std::vector<std::string> check_image(const bytes& image, image_facts& facts) {
  std::vector<std::string> problems;
  auto expect = [&](bool good, const std::string& problem) {
    if (!good) problems.push_back(problem);
    return good;
  };
  facts.file_size = uint32_t(image.size());
  // A file that is no image at all gets one line, not every rule it breaks.
  bool has_mz = image.size() >= 2 && image[0] == 'M' && image[1] == 'Z';
  bool has_hdrs = image.size() >= 0x206 && std::memcmp(image.data() + 0x202, "HdrS", 4) == 0;
  if (!has_hdrs)
    return {has_mz ? "not a boot image: a PE file without the boot header's \"HdrS\" at 0x202"
                   : "not a boot image: it has neither the PE signature \"MZ\" at 0 nor the boot header's \"HdrS\" at 0x202"};
  if (!expect(image.size() >= setup_area_size + 0x200, "file is too short to hold an image (" + hex(image.size()) + " bytes)"))
    return problems;
  auto pe = read_record<image_pe_headers>(image, 0, "PE headers");
  auto& b = facts.header = read_record<boot_header>(image, boot_header_offset, "boot header");
  facts.bios_road = get_u32(image.data() + setup_signature_file_offset) == setup_signature_value;
  facts.placeholder_setup =
      std::memcmp(image.data() + image_headers_end, placeholder_setup_code, sizeof placeholder_setup_code) == 0;
  const auto& o = pe.optional;

  // Signing the image for Secure Boot (sbsign) appends an Authenticode certificate table behind
  // the stored bytes, names it in the certificate-table directory and sets CheckSum; nothing
  // else may change.
  const auto& certificates = o.DataDirectory[pe_directory_certificate_table];
  bool signed_image = certificates.VirtualAddress != 0 || certificates.Size != 0;
  uint64_t own_bytes_end = signed_image ? certificates.VirtualAddress : image.size();
  facts.part32_stored_size = b.part32_paragraphs * 16;
  uint64_t stored_length = uint64_t(b.part32_paragraphs) * 16 + setup_area_size;
  std::string length_rule = "0x4000 + part32_paragraphs x 16 (" + hex(stored_length) + ")";
  bool length_right;
  if (!signed_image) {
    length_right = expect(stored_length == image.size(), "file length " + hex(image.size()) + " is not " + length_rule);
  } else {
    length_right =
        expect(certificates.VirtualAddress == stored_length,
               "the certificate table at " + hex(certificates.VirtualAddress) +
                   " does not start right behind the stored image, at " + length_rule) &&
        expect(certificates.Size != 0,
               "the certificate-table directory names a table of 0 bytes: a signed image's table holds its signature "
               "entries, an unsigned image's directory is all zero") &&
        expect(stored_length + certificates.Size == image.size(),
               "file length " + hex(image.size()) + " is not " + length_rule + " plus the certificate table's " +
                   hex(certificates.Size) + " bytes") &&
        expect(whole_certificate_entries(image, stored_length, image.size()),
               "the certificate table behind the stored image is not a run of 8-byte aligned signature entries");
    if (length_right) facts.certificate_table_size = certificates.Size;
  }

  uint32_t text_offset = uint32_t(b.version_text_offset) + 0x200;
  if (text_offset == version_text_file_offset) {
    const char* text = reinterpret_cast<const char*>(image.data() + text_offset);
    size_t length = strnlen(text, version_text_room);
    if (expect(length < version_text_room, "version text is not NUL-terminated within 81 bytes")) {
      facts.version_text.assign(text, length);
      size_t open = facts.version_text.find(" (");
      size_t at = facts.version_text.find('@');
      size_t close = facts.version_text.find(") #1 SMP PREEMPT ");
      expect(open != std::string::npos && at > open && close != std::string::npos && close > at &&
                 facts.version_text.find(" UTC ") != std::string::npos,
             "version text \"" + printable(facts.version_text) + "\" is not in the release (user@host) #1 SMP PREEMPT date form");
    }
  }

  // What the headers must say follows from the file: the stored bytes end where the file (or the
  // certificate table) begins, and .data, less than a page, starts at the last page boundary
  // before that end. The zeroed data's end is a fact of the link that the file does not carry:
  // SizeOfImage must end the image's memory on a page boundary behind its stored bytes, and the
  // fields that repeat it must agree with it.
  const uint64_t stored_end = std::max<uint64_t>(std::min<uint64_t>(own_bytes_end, image.size()), setup_area_size + 1);
  header_inputs inputs;
  inputs.stored_end = uint32_t(stored_end);
  inputs.data_start = uint32_t((stored_end - 1) & ~uint64_t(pe_section_alignment - 1));
  inputs.image_end = o.SizeOfImage;
  if (!expect(o.SizeOfImage >= stored_end && o.SizeOfImage % pe_section_alignment == 0,
              "SizeOfImage " + hex(o.SizeOfImage) + " does not end the image's memory on a page boundary behind its " +
                  hex(stored_end) + " stored bytes"))
    inputs.image_end = uint32_t((stored_end + pe_section_alignment - 1) & ~uint64_t(pe_section_alignment - 1));
  facts.part32_memory_size = inputs.image_end - setup_area_size;
  facts.entry_point = o.AddressOfEntryPoint;
  inputs.packed_kernel_offset = part32_head_size;
  inputs.packed_kernel_length = b.packed_kernel_length;
  inputs.unpack_area_size = b.unpack_area_size;
  inputs.extended_header_offset = b.extended_header_offset;

  uint64_t packed_end = uint64_t(setup_area_size) + b.packed_kernel_offset + b.packed_kernel_length;
  // Where the code and the UEFI entry lie follows from the compressed kernel's end; with that end
  // outside the file there is nothing to compare them with.
  const bool packed_inside = expect(b.packed_kernel_length >= 17 && packed_end <= stored_end,
                                    "the compressed kernel lies outside the file");
  if (length_right && b.packed_kernel_offset == part32_head_size && packed_inside) {
    const uint8_t* stream = image.data() + setup_area_size + b.packed_kernel_offset;
    expect(stream[0] == packed_properties_byte && get_u32(stream + 1) == packed_dictionary_size &&
               get_u32(stream + 5) == 0xFFFFFFFF && get_u32(stream + 9) == 0xFFFFFFFF,
           "the compressed kernel does not open with the LZMA header 5D, 64 MiB, size unknown");
    // The decompressor reads its sizes from build_sizes, loaders from the boot header: the
    // record behind the compressed kernel must repeat the header's values, and the trailer its
    // unpacked length. relocation_limit follows the record.
    const uint32_t trailer = get_u32(image.data() + packed_end - 4);
    build_sizes_record sizes{};
    uint32_t relocation_limit = 0;
    bool found = false;
    // Inside .text, which a damaged file may end early.
    const uint64_t text_end = std::min<uint64_t>(inputs.data_start, stored_length);
    for (uint64_t at = (packed_end + 3) & ~uint64_t(3); at + sizeof(build_sizes_record) + 4 <= text_end && !found;
         at += 4) {
      sizes = read_record<build_sizes_record>(image, at, "build sizes");
      relocation_limit = get_u32(image.data() + at + sizeof sizes);
      found = sizes.unpack_area_size == b.unpack_area_size && sizes.packed_kernel_length == b.packed_kernel_length;
    }
    bool kernel_reached =
        expect(found, "no build_sizes record repeats the boot header's unpack_area_size and packed_kernel_length") &&
        expect(sizes.unpacked_length == trailer, "the compressed kernel's trailer names " + hex(trailer) +
                                                     " unpacked bytes, build_sizes " + hex(sizes.unpacked_length)) &&
        expect(b.unpack_area_size <= largest_unpack_area_size,
               "unpack_area_size " + hex(b.unpack_area_size) + " is more than the " + hex(largest_unpack_area_size) +
                   " bytes from 16 MiB to 0x1FFFFFFF that the kernel's region may span") &&
        expect(sizes.unpacked_length <= largest_unpack_area_size,
               "the unpacked kernel's " + hex(sizes.unpacked_length) + " bytes are more than the " +
                   hex(largest_unpack_area_size) + " bytes from 16 MiB to 0x1FFFFFFF that the kernel's region may span");
    // Only an image sound so far is worth decoding: the kernel is then read where the boot reads it.
    if (kernel_reached && problems.empty()) {
      packed_kernel_input input;
      input.packed = stream;
      input.packed_length = b.packed_kernel_length;
      input.unpacked_length = sizes.unpacked_length;
      input.relocation_limit = relocation_limit;
      std::string problem = check_packed_kernel(input, facts.kernel);
      if (expect(problem.empty(), problem)) {
        // What the packing command writes for this kernel: the stream and its trailer, the
        // code ranges and relocation_limit the kernel's segments give, and the working area it
        // chooses from them and from the decoder's lead, which the decode measured again.
        const kernel_facts& k = facts.kernel;
        inputs.packed_kernel_length = k.stream_length + 4;
        in_place_layout layout;
        layout.part32_memory_size = facts.part32_memory_size;
        layout.packed_kernel_offset = part32_head_size;
        layout.packed_kernel_length = inputs.packed_kernel_length;
        layout.unpacked_length = k.unpacked_length;
        layout.memory_end = k.memory_end;
        layout.max_excess = k.max_excess;
        try {
          inputs.unpack_area_size = choose_unpack_area_size(layout);
        } catch (const tool_error& e) {
          expect(false, std::string("this kernel has no working area the packing command could choose: ") + e.what());
        }
        auto expect_written = [&](const char* field, uint32_t have, uint32_t want) {
          expect(have == want, std::string("build_sizes.") + field + " holds " + hex(have) + "; orvex-pack writes " +
                                   hex(want) + " for this kernel");
        };
        expect_written("unpack_area_size", sizes.unpack_area_size, inputs.unpack_area_size);
        expect_written("extra_code_span", sizes.extra_code_span, k.extra_code_span);
        expect_written("extra_code_offset", sizes.extra_code_offset, k.extra_code_offset);
        expect_written("main_code_span", sizes.main_code_span, k.main_code_span);
        expect_written("packed_kernel_length", sizes.packed_kernel_length, inputs.packed_kernel_length);
        expect_written("unpacked_length", sizes.unpacked_length, k.unpacked_length);
      }
    }
  }

  // The code opens with the UEFI entry behind the compressed kernel, and extended_header is the
  // first 4-byte aligned "KbNw" record in the code and read-only data behind it.
  inputs.efi_entry = packed_inside ? efi_entry_behind(inputs.packed_kernel_offset, inputs.packed_kernel_length)
                                   : o.AddressOfEntryPoint;
  const uint64_t text_end = std::min<uint64_t>(inputs.data_start, stored_end);
  const uint64_t code_start = packed_inside ? inputs.efi_entry : text_end;
  for (uint64_t at = (code_start + 3) & ~uint64_t(3); at + sizeof(extended_header_record) <= text_end; at += 4)
    if (std::memcmp(image.data() + at, "KbNw", 4) == 0) {
      inputs.extended_header_offset = uint32_t(at - setup_area_size);
      break;
    }
  uint64_t extended = uint64_t(setup_area_size) + b.extended_header_offset;
  if (expect(extended + sizeof(extended_header_record) <= text_end,
             "extended_header_offset " + hex(b.extended_header_offset) + " does not lie inside .text")) {
    auto record = read_record<extended_header_record>(image, extended, "extended header");
    expect(std::memcmp(record.record_magic, "KbNw", 4) == 0 && record.fixed_part_bytes == 16 &&
               record.whole_record_bytes == 16 && record.loader_info_word == extended_header_loader_info,
           "extended_header is not \"KbNw\", 16, 16, 0x8000000A");
  }

  // Every header byte must be the one the packing command writes for this image. A signing
  // tool rewrites CheckSum and the certificate-table directory.
  std::vector<std::string> signing_fields;
  if (signed_image)
    signing_fields = {"CheckSum", "certificate table directory VirtualAddress", "certificate table directory Size"};
  for (const auto& d : header_differences(image, make_image_headers(inputs), signing_fields)) problems.push_back(d);
  return problems;
}

std::string image_roads(const image_facts& facts) { return facts.bios_road ? "bios 32bit uefi" : "32bit uefi"; }

std::string image_report(const std::string& path, const image_facts& facts) {
  const auto& b = facts.header;
  std::string out = path + ": " + hex(facts.file_size) + " bytes; 32-bit part " + hex(facts.part32_stored_size) +
                    " stored, " + hex(facts.part32_memory_size) + " in memory; entry point " + hex(facts.entry_point) +
                    "\n";
  out += "  part32_paragraphs " + hex(b.part32_paragraphs) + ", packed_kernel_offset " + hex(b.packed_kernel_offset) +
         ", packed_kernel_length " + hex(b.packed_kernel_length) + ",\n";
  out += "  unpack_area_size " + hex(b.unpack_area_size) + ", extended_header_offset " +
         hex(b.extended_header_offset) + "\n";
  out += "  version \"" + printable(facts.version_text) + "\"\n";
  out += "  kernel: " + describe_kernel(facts.kernel) + "\n";
  if (facts.certificate_table_size)
    out += "  signed: a certificate table of " + hex(facts.certificate_table_size) + " bytes behind the stored image\n";
  out += "  roads: " + image_roads(facts) +
         (facts.bios_road          ? ""
          : facts.placeholder_setup ? " (placeholder setup area: a BIOS loader's entry halts)"
                                    : " (no setup program: setup_signature is missing at 0x3B98)") +
         "\n";
  return out;
}
