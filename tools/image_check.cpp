#include "tools/image_check.h"

#include <algorithm>

#include "entry32/entry_stage_layout.h"
#include "entry32/extended_header.h"
#include "setup16/setup_main.h"
#include "tools/image_layout.h"
#include "tools/lzma_pack.h"

namespace {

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

// The zeroed data's size, from the second half's opening instructions (leal stored_end(%ebx),
// %edi; movl $used_end, %ecx; subl $stored_end, %ecx); false when the half does not open so.
bool zeroed_size_cleared_by(const uint8_t* tail, uint32_t& size) {
  const uint32_t used_end = get_u32(tail + part32_tail_used_end_at);
  const uint32_t stored_end = get_u32(tail + part32_tail_stored_end_at);
  const bool opens_so = tail[0] == 0x8D && tail[1] == 0xBB && get_u32(tail + 2) == stored_end &&
                        tail[part32_tail_used_end_at - 1] == 0xB9 && tail[part32_tail_stored_end_at - 2] == 0x81 &&
                        tail[part32_tail_stored_end_at - 1] == 0xE9 && used_end >= stored_end &&
                        used_end - stored_end <= largest_unpack_area_size;
  size = used_end - stored_end;
  return opens_so;
}

}  // namespace

std::vector<std::string> check_image(const bytes& image, image_facts& facts) {
  std::vector<std::string> problems;
  auto expect = [&](bool good, const std::string& problem) {
    if (!good) problems.push_back(problem);
    return good;
  };
  facts.file_size = uint32_t(image.size());
  // A file that is no image at all gets one line, not every rule it breaks.
  bool has_mz = image.size() >= 2 && image[0] == 'M' && image[1] == 'Z';
  bool has_hdrs = image.size() >= protocol_magic_offset + sizeof protocol_magic_value &&
                  std::memcmp(image.data() + protocol_magic_offset, protocol_magic_value, sizeof protocol_magic_value) == 0;
  const std::string boot_magic = "the boot header's \"" + std::string(protocol_magic_value, sizeof protocol_magic_value) +
                                 "\" at " + hex(protocol_magic_offset);
  if (!has_hdrs)
    return {has_mz ? "not a boot image: a PE file without " + boot_magic
                   : "not a boot image: it has neither the PE signature \"MZ\" at 0 nor " + boot_magic};
  // The 32-bit part holds at least one stored unit.
  if (!expect(image.size() >= setup_area_size + pe_file_alignment,
              "file is too short to hold an image (" + hex(image.size()) + " bytes)"))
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
  std::string length_rule = hex(stored_length) + " bytes (" + hex(setup_area_size) + " + part32_paragraphs x 16)";
  bool length_right;
  if (!signed_image) {
    length_right = expect(stored_length == image.size(),
                          "file length " + hex(image.size()) + " is not the " + length_rule + " its headers call for");
  } else {
    length_right =
        expect(certificates.VirtualAddress == stored_length,
               "the certificate table at " + hex(certificates.VirtualAddress) +
                   " does not start right behind the stored image, which its headers make " + length_rule) &&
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
  // Every field derived from a file of another length would be blamed for the length's fault.
  if (!length_right) return problems;

  uint32_t text_offset = uint32_t(b.version_text_offset) + boot_header_offsets_base;
  if (text_offset == version_text_file_offset) {
    const char* text = reinterpret_cast<const char*>(image.data() + text_offset);
    size_t length = strnlen(text, version_text_room);
    if (expect(length < version_text_room, "version text is not NUL-terminated within " + std::to_string(version_text_room) + " bytes")) {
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
  // certificate table) begins, and .data, at most a page (the link script enforces it), starts
  // at the last page boundary before that end. The zeroed data behind the stored bytes is the
  // part the entry stage's second half clears, whose size its opening instructions carry; the
  // image's memory ends at the first page boundary behind it.
  const uint64_t stored_end = std::max<uint64_t>(std::min<uint64_t>(own_bytes_end, image.size()), setup_area_size + 1);
  header_inputs inputs;
  inputs.stored_end = uint32_t(stored_end);
  inputs.data_start = uint32_t((stored_end - 1) & ~uint64_t(pe_section_alignment - 1));
  inputs.image_end = o.SizeOfImage;
  const uint64_t tail = second_half_behind(b.packed_kernel_offset, b.packed_kernel_length);
  uint32_t zeroed_size = 0;
  // A second half not found where the header's lengths place it is reported last, when nothing
  // else explains it (a wrong length does).
  const bool zeroed_known = tail + part32_tail_size <= stored_end && zeroed_size_cleared_by(image.data() + tail, zeroed_size);
  if (zeroed_known)
    inputs.image_end = uint32_t((stored_end + zeroed_size + pe_section_alignment - 1) & ~uint64_t(pe_section_alignment - 1));
  facts.part32_memory_size = inputs.image_end - setup_area_size;
  facts.entry_point = o.AddressOfEntryPoint;
  inputs.packed_kernel_offset = part32_head_size;
  inputs.packed_kernel_length = b.packed_kernel_length;
  inputs.unpack_area_size = b.unpack_area_size;
  inputs.extended_header_offset = b.extended_header_offset;

  uint64_t packed_end = uint64_t(setup_area_size) + b.packed_kernel_offset + b.packed_kernel_length;
  // Where the code and the UEFI entry lie follows from the compressed kernel's end; with that end
  // outside the file there is nothing to compare them with.
  const bool packed_inside = expect(b.packed_kernel_length >= smallest_packed_kernel_length && packed_end <= stored_end,
                                    "the compressed kernel lies outside the file");
  if (length_right && b.packed_kernel_offset == part32_head_size && packed_inside) {
    const uint8_t* stream = image.data() + setup_area_size + b.packed_kernel_offset;
    expect(stream[0] == packed_properties_byte && get_u32(stream + 1) == packed_dictionary_size &&
               get_u32(stream + 5) == 0xFFFFFFFF && get_u32(stream + 9) == 0xFFFFFFFF,
           "the compressed kernel does not open with the LZMA header 5D, 64 MiB, size unknown");
    // The decompressor reads its sizes from build_sizes, loaders from the boot header: the
    // record behind the compressed kernel must repeat the header's values, and the trailer its
    // unpacked length. relocation_limit follows the record.
    const uint32_t trailer = get_u32(image.data() + packed_end - packed_kernel_trailer_size);
    build_sizes_record sizes{};
    uint32_t relocation_limit = 0;
    bool found = false;
    // Inside .text, which a damaged file may end early.
    const uint64_t text_end = std::min<uint64_t>(inputs.data_start, stored_length);
    for (uint64_t at = tail; at + sizeof(build_sizes_record) + 4 <= text_end && !found;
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
        inputs.packed_kernel_length = k.stream_length + packed_kernel_trailer_size;
        // The entry stage's second half starts at the next 4-byte boundary behind the trailer;
        // the link leaves the 1-3 bytes before it zero. (A trailer elsewhere is the length's fault.)
        if (inputs.packed_kernel_length == b.packed_kernel_length)
          for (uint64_t at = packed_end; at < tail && at < stored_end; ++at)
            if (!expect(image[at] == 0, "byte " + hex(at) + " between the compressed kernel's trailer and the entry " +
                                            "stage's second half holds " + hex(image[at]) + "; orvex-pack writes 0"))
              break;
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
    if (std::memcmp(image.data() + at, extended_header_value.record_magic, sizeof extended_header_value.record_magic) == 0) {
      inputs.extended_header_offset = uint32_t(at - setup_area_size);
      break;
    }
  uint64_t extended = uint64_t(setup_area_size) + b.extended_header_offset;
  if (expect(extended + sizeof(extended_header_record) <= text_end,
             "extended_header_offset " + hex(b.extended_header_offset) + " does not lie inside .text")) {
    const auto& want = extended_header_value;
    expect(std::memcmp(image.data() + extended, &want, sizeof want) == 0,
           "extended_header is not \"" + std::string(want.record_magic, sizeof want.record_magic) + "\", " +
               std::to_string(want.fixed_part_bytes) + ", " + std::to_string(want.whole_record_bytes) + ", " +
               hex(want.loader_info_word));
  }

  if (!zeroed_known && problems.empty())
    problems.push_back("the entry stage's second half (behind the compressed kernel, at " + hex(tail) +
                       ") does not open by clearing the zeroed data, so the image's size in memory cannot be derived");
  // Every compared header byte must be the one the packing command writes for this image.
  for (const auto& d : header_differences(image, make_image_headers(inputs),
                                          signed_image ? header_image::signed_image : header_image::unsigned_image))
    problems.push_back(d);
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
                                    : " (no setup program: setup_signature is missing at " + hex(setup_signature_file_offset) + ")") +
         "\n";
  return out;
}
