#include "tools/image_layout.h"

#include "entry32/extended_header.h"
#include "setup16/setup_main.h"
#include "tools/lzma_pack.h"

#include <algorithm>
#include <cctype>

namespace {

// Values of the boot header that do not depend on the kernel.
constexpr uint8_t setup_sectors_after_first = setup_area_size / 512 - 1;
constexpr uint16_t protocol_revision_value = 0x020F;
constexpr uint16_t fixed_word_20c_value = 0x1000;
constexpr uint8_t handoff_flags_value = 0x01;
constexpr uint16_t legacy_cmdline_limit_value = 0x8000;
constexpr uint32_t pm_entry_address_value = 0x100000;
constexpr uint16_t setup_heap_start = 0x4F20;  // end of the setup program's zeroed data
constexpr uint16_t setup_heap_ceiling_value = setup_heap_start + 0x400 - 0x200;
constexpr uint32_t initrd_ceiling_value = 0x7FFFFFFF;
constexpr uint32_t load_alignment_value = 0x200000;
constexpr uint8_t least_alignment_shift_value = 13;
constexpr uint32_t command_line_limit_value = 0x7FF;
constexpr uint16_t requested_screen_mode_normal = 0xFFFF;
constexpr uint16_t boot_signature_value = 0xAA55;

// Without a setup program a BIOS loader still finds a first instruction: it stops the machine.
constexpr uint8_t placeholder_setup_code[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp to hlt

const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

pe_section_header section(const char* name, uint32_t address, uint32_t virtual_size, uint32_t raw_size,
                          uint32_t characteristics) {
  pe_section_header s{};
  std::strncpy(s.Name, name, sizeof s.Name);
  s.VirtualAddress = address;
  s.VirtualSize = virtual_size;
  s.PointerToRawData = address;  // file offset = RVA
  s.SizeOfRawData = raw_size;
  s.Characteristics = characteristics;
  return s;
}

image_pe_headers make_pe_headers(const linked_part32& part) {
  image_pe_headers h{};
  h.mz.e_magic[0] = 'M';
  h.mz.e_magic[1] = 'Z';
  h.mz.dos_header_marker = dos_header_marker_value;
  h.mz.e_lfanew = offsetof(image_pe_headers, pe_signature);
  std::memcpy(h.pe_signature, "PE\0\0", 4);
  h.coff.Machine = pe_machine_i386;
  h.coff.NumberOfSections = 3;
  h.coff.NumberOfSymbols = 1;
  h.coff.SizeOfOptionalHeader = sizeof(pe32_optional_header);
  h.coff.Characteristics = pe_image_characteristics;
  auto& o = h.optional;
  o.Magic = pe32_magic;
  o.MajorLinkerVersion = 0x02;
  o.MinorLinkerVersion = 0x14;
  o.SizeOfCode = part.text_end - part.start;
  o.SizeOfInitializedData = part.image_end - part.data_start;
  o.AddressOfEntryPoint = part.efi_entry;
  o.BaseOfCode = part.start;
  o.SectionAlignment = pe_section_alignment;
  o.FileAlignment = pe_file_alignment;
  o.MajorImageVersion = 3;
  o.SizeOfImage = part.image_end;
  o.SizeOfHeaders = pe_headers_end;
  o.Subsystem = pe_subsystem_efi_application;
  o.DllCharacteristics = pe_dll_nx_compatible;
  o.NumberOfRvaAndSizes = pe_directory_count;
  h.sections[0] = section(".setup", pe_headers_end, setup_area_size - pe_headers_end,
                          setup_area_size - pe_headers_end, pe_section_setup);
  h.sections[1] = section(".text", part.start, part.text_end - part.start, part.text_end - part.start,
                          pe_section_text);
  h.sections[2] = section(".data", part.data_start, part.image_end - part.data_start,
                          part.stored_end - part.data_start, pe_section_data);
  return h;
}

boot_header make_boot_header(const image_parts& parts) {
  const linked_part32& part = parts.part;
  boot_header b{};
  b.real_mode_sectors = setup_sectors_after_first;
  b.flag_word_1f2 = 1;
  b.part32_paragraphs = uint32_t(part.stored.size() / 16);
  b.requested_screen_mode = requested_screen_mode_normal;
  b.boot_signature = boot_signature_value;
  std::memcpy(b.real_mode_entry, real_mode_entry_jump, 2);
  std::memcpy(b.protocol_magic, "HdrS", 4);
  b.protocol_revision = protocol_revision_value;
  b.fixed_word_20c = fixed_word_20c_value;
  b.version_text_offset = version_text_file_offset - 0x200;
  b.handoff_flags = handoff_flags_value;
  b.legacy_cmdline_limit = legacy_cmdline_limit_value;
  b.pm_entry_address = pm_entry_address_value;
  b.setup_heap_ceiling = setup_heap_ceiling_value;
  b.initrd_ceiling = initrd_ceiling_value;
  b.load_alignment = load_alignment_value;
  b.fixed_byte_234 = 1;
  b.least_alignment_shift = least_alignment_shift_value;
  b.command_line_limit = command_line_limit_value;
  b.packed_kernel_offset = part.packed_kernel - part.start;
  b.packed_kernel_length = parts.sizes.packed_kernel_length;
  b.suggested_load_address = link_base;
  b.unpack_area_size = parts.sizes.unpack_area_size;
  b.extended_header_offset = part.extended_header - part.start;
  return b;
}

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
    std::copy(parts.setup.begin() + setup_headers_end, parts.setup.end(), image.begin() + setup_headers_end);
  } else {
    std::memcpy(image.data() + setup_headers_end, placeholder_setup_code, sizeof placeholder_setup_code);
  }
  write_record(image, 0, make_pe_headers(parts.part));
  std::memset(image.data() + sizeof(image_pe_headers), 0xFF, boot_header_offset - sizeof(image_pe_headers));
  write_record(image, boot_header_offset, make_boot_header(parts));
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
  if (!expect(image.size() >= setup_area_size + 0x200, "file is too short to hold an image (" + hex(image.size()) + " bytes)"))
    return problems;
  auto pe = read_record<image_pe_headers>(image, 0, "PE headers");
  auto& b = facts.header = read_record<boot_header>(image, boot_header_offset, "boot header");
  facts.bios_road = get_u32(image.data() + setup_signature_file_offset) == setup_signature_value;
  facts.placeholder_setup =
      std::memcmp(image.data() + setup_headers_end, placeholder_setup_code, sizeof placeholder_setup_code) == 0;

  expect(pe.mz.e_magic[0] == 'M' && pe.mz.e_magic[1] == 'Z', "no MS-DOS signature \"MZ\"");
  expect(pe.mz.e_lfanew == 0x40 && std::memcmp(pe.pe_signature, "PE\0\0", 4) == 0, "no PE signature at 0x40");
  expect(pe.coff.Machine == pe_machine_i386 && pe.coff.NumberOfSections == 3 &&
             pe.coff.SizeOfOptionalHeader == sizeof(pe32_optional_header) &&
             pe.coff.Characteristics == pe_image_characteristics,
         "COFF header is not that of an i386 image with three sections");
  const auto& o = pe.optional;
  expect(o.Magic == pe32_magic && o.Subsystem == pe_subsystem_efi_application && o.ImageBase == 0 &&
             o.NumberOfRvaAndSizes == pe_directory_count,
         "optional header is not that of a PE32 EFI application");
  bool other_directories = false;
  for (unsigned i = 0; i < pe_directory_count; ++i)
    if (i != pe_directory_certificate_table)
      other_directories |= o.DataDirectory[i].VirtualAddress != 0 || o.DataDirectory[i].Size != 0;
  expect(!other_directories, "a data directory other than the certificate table is set: the image must have no "
                             "imports and no base relocations");
  // Signing the image for Secure Boot (sbsign) appends an Authenticode certificate table behind
  // the stored bytes and names it in the certificate-table directory; nothing else may change.
  const auto& certificates = o.DataDirectory[pe_directory_certificate_table];
  bool signed_image = certificates.VirtualAddress != 0 || certificates.Size != 0;
  uint64_t own_bytes_end = signed_image ? certificates.VirtualAddress : image.size();
  for (uint32_t i = sizeof(image_pe_headers); i < boot_header_offset; ++i)
    if (!expect(image[i] == 0xFF, "byte " + hex(i) + " between the section table and the boot header is not 0xFF")) break;

  expect(b.real_mode_sectors == setup_sectors_after_first, "real_mode_sectors is not 31");
  expect((b.real_mode_sectors + 1u) * 512 == setup_area_size, "real_mode_sectors does not place the 32-bit part at 0x4000");
  expect(b.boot_signature == boot_signature_value, "no boot signature 0xAA55 at 0x1FE");
  expect(std::memcmp(b.real_mode_entry, real_mode_entry_jump, 2) == 0, "0x200 does not jump to 0x26C");
  expect(std::memcmp(b.protocol_magic, "HdrS", 4) == 0, "no \"HdrS\" at 0x202");
  expect(b.protocol_revision == protocol_revision_value, "protocol revision is not 0x020F");
  expect(b.pm_entry_address == pm_entry_address_value, "pm_entry_address is not 0x100000");
  expect(b.load_alignment == load_alignment_value && b.least_alignment_shift == least_alignment_shift_value,
         "load alignment fields are not 0x200000 and 13");
  expect(b.suggested_load_address == link_base, "suggested_load_address is not 16 MiB");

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
               "the certificate-table directory names a table of 0 bytes at " + hex(certificates.VirtualAddress) +
                   ": a signed image's table holds its signature entries, an unsigned image's directory is all "
                   "zero") &&
        expect(stored_length + certificates.Size == image.size(),
               "file length " + hex(image.size()) + " is not " + length_rule + " plus the certificate table's " +
                   hex(certificates.Size) + " bytes") &&
        expect(whole_certificate_entries(image, stored_length, image.size()),
               "the certificate table behind the stored image is not a run of 8-byte aligned signature entries");
    if (length_right) facts.certificate_table_size = certificates.Size;
  }

  uint32_t text_offset = uint32_t(b.version_text_offset) + 0x200;
  if (expect(text_offset == version_text_file_offset, "version_text_offset does not name 0x3A20")) {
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

  const auto& setup_section = pe.sections[0];
  const auto& text = pe.sections[1];
  const auto& data = pe.sections[2];
  expect(std::strncmp(setup_section.Name, ".setup", 8) == 0 && std::strncmp(text.Name, ".text", 8) == 0 &&
             std::strncmp(data.Name, ".data", 8) == 0,
         "sections are not .setup, .text, .data");
  expect(setup_section.VirtualAddress == pe_headers_end && setup_section.PointerToRawData == pe_headers_end &&
             setup_section.VirtualAddress + setup_section.VirtualSize == setup_area_size,
         ".setup does not cover 0x1000-0x3FFF");
  expect(text.VirtualAddress == setup_area_size && text.PointerToRawData == text.VirtualAddress &&
             text.SizeOfRawData == text.VirtualSize && text.VirtualSize == o.SizeOfCode &&
             text.Characteristics == pe_section_text,
         ".text does not start the 32-bit part at 0x4000 with file offset = RVA");
  expect(data.VirtualAddress == text.VirtualAddress + text.VirtualSize && data.PointerToRawData == data.VirtualAddress &&
             data.VirtualAddress % pe_section_alignment == 0 && data.SizeOfRawData % pe_file_alignment == 0 &&
             data.Characteristics == pe_section_data,
         ".data is not page-aligned behind .text with file offset = RVA");
  expect(uint64_t(data.PointerToRawData) + data.SizeOfRawData == own_bytes_end,
         signed_image ? ".data's stored bytes do not reach the certificate table" : ".data's stored bytes do not end the file");
  expect(o.SizeOfImage == data.VirtualAddress + data.VirtualSize && o.SizeOfImage % pe_section_alignment == 0,
         "SizeOfImage is not the page-aligned end of .data");
  expect(o.SizeOfInitializedData == data.VirtualSize, "SizeOfInitializedData is not the size of .data");
  facts.entry_point = o.AddressOfEntryPoint;
  expect(o.AddressOfEntryPoint >= text.VirtualAddress && o.AddressOfEntryPoint < data.VirtualAddress,
         "AddressOfEntryPoint " + hex(o.AddressOfEntryPoint) + " is not inside .text");
  facts.part32_memory_size = o.SizeOfImage - setup_area_size;
  expect(uint64_t(b.unpack_area_size) >= uint64_t(facts.part32_memory_size) + 0x1000 && b.unpack_area_size % 0x1000 == 0,
         "unpack_area_size " + hex(b.unpack_area_size) + " does not hold the 32-bit part in memory (" +
             hex(facts.part32_memory_size) + ") and a page");
  if (!length_right) return problems;

  uint64_t packed_end = uint64_t(setup_area_size) + b.packed_kernel_offset + b.packed_kernel_length;
  if (expect(b.packed_kernel_length >= 17 && packed_end <= stored_length, "the compressed kernel lies outside the file")) {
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
    // Inside .text, which a damaged header may place beyond the file.
    const uint64_t text_end = std::min<uint64_t>(data.VirtualAddress, stored_length);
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
        expect(sizes.unpacked_length <= uint64_t(b.unpack_area_size) - facts.part32_memory_size +
                                            b.packed_kernel_offset + b.packed_kernel_length,
               "the unpacked kernel would overrun the compressed kernel in the working area") &&
        expect(b.unpack_area_size <= largest_unpack_area_size,
               "unpack_area_size " + hex(b.unpack_area_size) + " is more than the " + hex(largest_unpack_area_size) +
                   " bytes from 16 MiB to 0x1FFFFFFF that the kernel's region may span");
    // Only an image sound so far is worth decoding: the kernel is then read where the boot reads it.
    if (kernel_reached && problems.empty()) {
      packed_kernel_input input;
      input.packed = stream;
      input.packed_length = b.packed_kernel_length;
      input.unpacked_length = sizes.unpacked_length;
      input.relocation_limit = relocation_limit;
      std::string problem = check_packed_kernel(input, facts.kernel);
      expect(problem.empty(), problem);
    }
  }
  uint64_t extended = uint64_t(setup_area_size) + b.extended_header_offset;
  if (expect(b.extended_header_offset % 4 == 0 && extended + sizeof(extended_header_record) <= data.VirtualAddress,
             "extended_header does not lie 4-byte aligned inside .text")) {
    auto record = read_record<extended_header_record>(image, extended, "extended header");
    expect(std::memcmp(record.record_magic, "KbNw", 4) == 0 && record.fixed_part_bytes == 16 &&
               record.whole_record_bytes == 16 && record.loader_info_word == extended_header_loader_info,
           "extended_header is not \"KbNw\", 16, 16, 0x8000000A");
  }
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
