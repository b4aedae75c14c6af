#include "tools/image_headers.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "entry32/entry_stage_layout.h"
#include "setup16/setup_heap.h"

namespace {

// Values of the boot header that do not depend on the kernel.
constexpr uint8_t setup_sectors_after_first = setup_area_size / 512 - 1;
constexpr uint16_t protocol_revision_value = 0x020F;
constexpr uint16_t fixed_word_20c_value = 0x1000;
constexpr uint8_t handoff_flags_value = 0x01;
constexpr uint16_t legacy_cmdline_limit_value = 0x8000;
constexpr uint32_t pm_entry_address_value = 0x100000;
// The setup program's heap, from the end of its zeroed data (setup_heap_start), has 1 KiB below
// the stack; the field counts from the boot header's base.
constexpr uint32_t setup_heap_room = 0x400;
constexpr uint16_t setup_heap_ceiling_value = setup_heap_start + setup_heap_room - boot_header_offsets_base;
constexpr uint32_t initrd_ceiling_value = 0x7FFFFFFF;
constexpr uint32_t load_alignment_value = 0x200000;
constexpr uint8_t least_alignment_shift_value = 13;
constexpr uint32_t command_line_limit_value = 0x7FF;
constexpr uint16_t requested_screen_mode_normal = 0xFFFF;
constexpr uint16_t boot_signature_value = 0xAA55;
constexpr uint8_t fill_byte = 0xFF;  // between the section table and the boot header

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

image_pe_headers make_pe_headers(const header_inputs& in) {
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
  o.SizeOfCode = in.data_start - part32_file_offset;
  o.SizeOfInitializedData = in.image_end - in.data_start;
  o.AddressOfEntryPoint = in.efi_entry;
  o.BaseOfCode = part32_file_offset;
  o.SectionAlignment = pe_section_alignment;
  o.FileAlignment = pe_file_alignment;
  o.MajorImageVersion = 3;
  o.SizeOfImage = in.image_end;
  o.SizeOfHeaders = pe_headers_end;
  o.Subsystem = pe_subsystem_efi_application;
  o.DllCharacteristics = pe_dll_nx_compatible;
  o.NumberOfRvaAndSizes = pe_directory_count;
  h.sections[0] = section(".setup", pe_headers_end, setup_area_size - pe_headers_end, setup_area_size - pe_headers_end,
                          pe_section_setup);
  h.sections[1] = section(".text", part32_file_offset, in.data_start - part32_file_offset,
                          in.data_start - part32_file_offset, pe_section_text);
  h.sections[2] = section(".data", in.data_start, in.image_end - in.data_start, in.stored_end - in.data_start,
                          pe_section_data);
  return h;
}

boot_header make_boot_header(const header_inputs& in) {
  boot_header b{};
  b.real_mode_sectors = setup_sectors_after_first;
  b.flag_word_1f2 = 1;
  b.part32_paragraphs = (in.stored_end - part32_file_offset) / 16;
  b.requested_screen_mode = requested_screen_mode_normal;
  b.boot_signature = boot_signature_value;
  std::memcpy(b.real_mode_entry, real_mode_entry_jump, 2);
  std::memcpy(b.protocol_magic, protocol_magic_value, sizeof protocol_magic_value);
  b.protocol_revision = protocol_revision_value;
  b.fixed_word_20c = fixed_word_20c_value;
  b.version_text_offset = version_text_file_offset - boot_header_offsets_base;
  b.handoff_flags = handoff_flags_value;
  b.legacy_cmdline_limit = legacy_cmdline_limit_value;
  b.pm_entry_address = pm_entry_address_value;
  b.setup_heap_ceiling = setup_heap_ceiling_value;
  b.initrd_ceiling = initrd_ceiling_value;
  b.load_alignment = load_alignment_value;
  b.fixed_byte_234 = 1;
  b.least_alignment_shift = least_alignment_shift_value;
  b.command_line_limit = command_line_limit_value;
  b.packed_kernel_offset = in.packed_kernel_offset;
  b.packed_kernel_length = in.packed_kernel_length;
  b.suggested_load_address = link_base;
  b.unpack_area_size = in.unpack_area_size;
  b.extended_header_offset = in.extended_header_offset;
  return b;
}

// A named field of the headers: its bytes are [offset, offset + size).
struct header_field {
  enum shown_as { number, text, byte_run };
  // Whether the field's bytes are compared: a signing tool rewrites some of them, and CheckSum,
  // which it sets and its removal leaves behind, no firmware or loader reads.
  enum compared_in { every_image, unsigned_image_only, no_image };
  const char* name;
  uint32_t offset;
  uint32_t size;
  shown_as shown = number;
  compared_in compared = every_image;
};

// The fields of the headers, by their format's names. The table is checked below to cover
// every byte once, in order.
#define MZ(field, name) \
  header_field { name, offsetof(image_pe_headers, mz.field), sizeof(mz_header::field) }
#define COFF(field) \
  header_field { #field, offsetof(image_pe_headers, coff.field), sizeof(coff_file_header::field) }
#define OPT_COMPARED(field, compared)                                                                   \
  header_field {                                                                                       \
    #field, offsetof(image_pe_headers, optional.field), sizeof(pe32_optional_header::field), header_field::number, \
        compared                                                                                        \
  }
#define OPT(field) OPT_COMPARED(field, header_field::every_image)
#define DIRECTORY_COMPARED(index, name, compared)                                                            \
  header_field{name " directory VirtualAddress", offsetof(image_pe_headers, optional.DataDirectory[index]), 4, \
               header_field::number, compared},                                                         \
      header_field {                                                                                       \
    name " directory Size", offsetof(image_pe_headers, optional.DataDirectory[index]) + 4, 4,              \
        header_field::number, compared                                                                  \
  }
#define DIRECTORY(index, name) DIRECTORY_COMPARED(index, name, header_field::every_image)
#define SECTION_FIELD(index, section, field) \
  header_field { section " " #field, offsetof(image_pe_headers, sections[index].field), sizeof(pe_section_header::field) }
#define SECTION(index, name)                                                                                      \
  header_field{name " Name", offsetof(image_pe_headers, sections[index].Name), 8, header_field::text}, SECTION_FIELD(index, name, VirtualSize), SECTION_FIELD(index, name, VirtualAddress), \
      SECTION_FIELD(index, name, SizeOfRawData), SECTION_FIELD(index, name, PointerToRawData),                     \
      SECTION_FIELD(index, name, PointerToRelocations), SECTION_FIELD(index, name, PointerToLinenumbers),           \
      SECTION_FIELD(index, name, NumberOfRelocations), SECTION_FIELD(index, name, NumberOfLinenumbers),             \
      SECTION_FIELD(index, name, Characteristics)
#define BOOT(field) \
  header_field { #field, boot_header_offset + offsetof(boot_header, field), sizeof(boot_header::field) }

constexpr header_field field_table[] = {
    {"MS-DOS signature", 0, 2, header_field::text},
    {"MS-DOS header's unused bytes", offsetof(image_pe_headers, mz.unused), sizeof(mz_header::unused),
     header_field::byte_run},
    MZ(dos_header_marker, "dos_header_marker"),
    MZ(e_lfanew, "PE header offset"),
    {"PE signature", offsetof(image_pe_headers, pe_signature), 4, header_field::text},
    COFF(Machine),
    COFF(NumberOfSections),
    COFF(TimeDateStamp),
    COFF(PointerToSymbolTable),
    COFF(NumberOfSymbols),
    COFF(SizeOfOptionalHeader),
    COFF(Characteristics),
    OPT(Magic),
    OPT(MajorLinkerVersion),
    OPT(MinorLinkerVersion),
    OPT(SizeOfCode),
    OPT(SizeOfInitializedData),
    OPT(SizeOfUninitializedData),
    OPT(AddressOfEntryPoint),
    OPT(BaseOfCode),
    OPT(BaseOfData),
    OPT(ImageBase),
    OPT(SectionAlignment),
    OPT(FileAlignment),
    OPT(MajorOperatingSystemVersion),
    OPT(MinorOperatingSystemVersion),
    OPT(MajorImageVersion),
    OPT(MinorImageVersion),
    OPT(MajorSubsystemVersion),
    OPT(MinorSubsystemVersion),
    OPT(Win32VersionValue),
    OPT(SizeOfImage),
    OPT(SizeOfHeaders),
    OPT_COMPARED(CheckSum, header_field::no_image),
    OPT(Subsystem),
    OPT(DllCharacteristics),
    OPT(SizeOfStackReserve),
    OPT(SizeOfStackCommit),
    OPT(SizeOfHeapReserve),
    OPT(SizeOfHeapCommit),
    OPT(LoaderFlags),
    OPT(NumberOfRvaAndSizes),
    DIRECTORY(0, "export"),
    DIRECTORY(1, "import"),
    DIRECTORY(2, "resource"),
    DIRECTORY(3, "exception"),
    // A signing tool names its certificate table here.
    DIRECTORY_COMPARED(pe_directory_certificate_table, "certificate table", header_field::unsigned_image_only),
    DIRECTORY(5, "base relocation"),
    SECTION(0, ".setup"),
    SECTION(1, ".text"),
    SECTION(2, ".data"),
    {"fill bytes", sizeof(image_pe_headers), boot_header_offset - sizeof(image_pe_headers),
     header_field::byte_run},
    BOOT(real_mode_sectors),
    BOOT(flag_word_1f2),
    BOOT(part32_paragraphs),
    BOOT(reserved_1f8),
    BOOT(requested_screen_mode),
    BOOT(reserved_1fc),
    BOOT(boot_signature),
    {"real_mode_entry", boot_header_offset + offsetof(boot_header, real_mode_entry), 2, header_field::byte_run},
    {"protocol_magic", boot_header_offset + offsetof(boot_header, protocol_magic), 4, header_field::text},
    BOOT(protocol_revision),
    BOOT(irq_disable_hook),
    BOOT(fixed_word_20c),
    BOOT(version_text_offset),
    BOOT(loader_id),
    BOOT(handoff_flags),
    BOOT(legacy_cmdline_limit),
    BOOT(pm_entry_address),
    BOOT(initrd_address),
    BOOT(initrd_length),
    BOOT(reserved_220),
    BOOT(setup_heap_ceiling),
    BOOT(reserved_226),
    BOOT(reserved_227),
    BOOT(command_line_address),
    BOOT(initrd_ceiling),
    BOOT(load_alignment),
    BOOT(fixed_byte_234),
    BOOT(least_alignment_shift),
    BOOT(feature_flags),
    BOOT(command_line_limit),
    BOOT(reserved_23c),
    BOOT(reserved_240),
    BOOT(packed_kernel_offset),
    BOOT(packed_kernel_length),
    BOOT(chain_head_address),
    BOOT(suggested_load_address),
    BOOT(unpack_area_size),
    BOOT(reserved_264),
    BOOT(extended_header_offset),
};

constexpr bool fields_cover_the_headers() {
  uint32_t at = 0;
  for (const auto& f : field_table) {
    if (f.offset != at || f.size == 0) return false;
    at += f.size;
  }
  return at == image_headers_end;
}
static_assert(fields_cover_the_headers(), "the header field table must name every byte of 0x000-0x26B once, in order");
static_assert(boot_header_offset + sizeof(boot_header) == image_headers_end);

// A field's bytes as the format reads them: a number, quoted text (escaped), or bytes.
std::string field_value(const header_field& field, const uint8_t* p) {
  const uint32_t size = field.size;
  if (field.shown == header_field::text)
    return "\"" + printable(std::string(reinterpret_cast<const char*>(p), size)) + "\"";
  if (field.shown == header_field::number) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size; ++i) value |= uint64_t(p[i]) << (8 * i);
    return hex(value);
  }
  std::string text;
  for (uint32_t i = 0; i < size; ++i) text += (i ? " " : "") + hex(p[i]);
  return text;
}

}  // namespace

bytes make_image_headers(const header_inputs& inputs) {
  bytes headers(image_headers_end, fill_byte);
  write_record(headers, 0, make_pe_headers(inputs));
  write_record(headers, boot_header_offset, make_boot_header(inputs));
  return headers;
}

uint64_t second_half_behind(uint32_t packed_kernel_offset, uint32_t packed_kernel_length) {
  return (uint64_t(part32_file_offset) + packed_kernel_offset + packed_kernel_length + 3) & ~uint64_t(3);
}

uint32_t efi_entry_behind(uint32_t packed_kernel_offset, uint32_t packed_kernel_length) {
  uint64_t tail = second_half_behind(packed_kernel_offset, packed_kernel_length);
  uint64_t code = (tail + part32_tail_size + part32_code_alignment - 1) & ~uint64_t(part32_code_alignment - 1);
  return uint32_t(code);
}

std::vector<std::string> header_differences(const bytes& image, const bytes& expected, header_image kind) {
  std::vector<std::string> out;
  for (const auto& f : field_table) {
    if (f.compared == header_field::no_image ||
        (f.compared == header_field::unsigned_image_only && kind == header_image::signed_image))
      continue;
    if (image.size() < f.offset + f.size || expected.size() < f.offset + f.size) break;
    if (std::memcmp(image.data() + f.offset, expected.data() + f.offset, f.size) == 0) continue;
    if (f.shown == header_field::byte_run) {
      uint32_t at = f.offset;
      while (image[at] == expected[at]) ++at;
      out.push_back(std::string(f.name) + ": byte " + hex(at) + " holds " + hex(image[at]) + "; orvex-pack writes " +
                    hex(expected[at]) + " for this image");
      continue;
    }
    out.push_back(std::string(f.name) + " (" + hex(f.offset) + ") holds " + field_value(f, image.data() + f.offset) +
                  "; orvex-pack writes " + field_value(f, expected.data() + f.offset) + " for this image");
  }
  return out;
}
