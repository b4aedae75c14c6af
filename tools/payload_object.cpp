#include "tools/payload_object.h"

#include <string>

#include "tools/elf32.h"

namespace {

struct string_table {
  std::string text{'\0'};
  uint32_t add(const char* name) {
    uint32_t at = uint32_t(text.size());
    text += name;
    text += '\0';
    return at;
  }
};

void append(bytes& out, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

void pad_to(bytes& out, size_t alignment) {
  while (out.size() % alignment) out.push_back(0);
}

}  // namespace

bytes make_payload_object(const bytes& packed_kernel, const build_sizes_record& sizes, uint32_t relocation_limit) {
  enum { s_null, s_payload, s_sizes, s_symtab, s_strtab, s_shstrtab, s_count };
  string_table section_names, symbol_names;
  uint32_t name_payload = section_names.add(".part32.packed_kernel");
  uint32_t name_sizes = section_names.add(".rodata.build_sizes");
  uint32_t name_symtab = section_names.add(".symtab");
  uint32_t name_strtab = section_names.add(".strtab");
  uint32_t name_shstrtab = section_names.add(".shstrtab");

  bytes constants;
  append(constants, &sizes, sizeof sizes);
  append(constants, &relocation_limit, sizeof relocation_limit);

  auto global = [&](const char* name, uint16_t section, uint32_t value, uint32_t size) {
    elf32_symbol symbol{};
    symbol.st_name = symbol_names.add(name);
    symbol.st_value = value;
    symbol.st_size = size;
    symbol.st_info = uint8_t(stb_global << 4 | stt_object);
    symbol.st_other = stv_hidden;
    symbol.st_shndx = section;
    return symbol;
  };
  elf32_symbol symbols[] = {
      elf32_symbol{},
      global("packed_kernel", s_payload, 0, uint32_t(packed_kernel.size())),
      global("build_sizes", s_sizes, 0, sizeof sizes),
      global("relocation_limit", s_sizes, sizeof sizes, sizeof relocation_limit),
  };

  bytes out(sizeof(elf32_header), 0);
  elf32_section_header sections[s_count] = {};
  auto place = [&](int index, uint32_t name, uint32_t type, uint32_t flags, const void* data, size_t size,
                   uint32_t alignment) {
    pad_to(out, alignment);
    sections[index].sh_name = name;
    sections[index].sh_type = type;
    sections[index].sh_flags = flags;
    sections[index].sh_offset = uint32_t(out.size());
    sections[index].sh_size = uint32_t(size);
    sections[index].sh_addralign = alignment;
    append(out, data, size);
  };
  place(s_payload, name_payload, sht_progbits, shf_alloc, packed_kernel.data(), packed_kernel.size(), 1);
  place(s_sizes, name_sizes, sht_progbits, shf_alloc, constants.data(), constants.size(), 4);
  place(s_symtab, name_symtab, sht_symtab, 0, symbols, sizeof symbols, 4);
  sections[s_symtab].sh_link = s_strtab;
  sections[s_symtab].sh_info = 1;  // index of the first global symbol
  sections[s_symtab].sh_entsize = sizeof(elf32_symbol);
  place(s_strtab, name_strtab, sht_strtab, 0, symbol_names.text.data(), symbol_names.text.size(), 1);
  place(s_shstrtab, name_shstrtab, sht_strtab, 0, section_names.text.data(), section_names.text.size(), 1);
  pad_to(out, 4);

  elf32_header header{};
  std::memcpy(header.e_ident, elf_magic, sizeof elf_magic);
  header.e_ident[4] = elf_class_32;
  header.e_ident[5] = elf_data_lsb;
  header.e_ident[6] = 1;  // EV_CURRENT
  header.e_type = elf_type_rel;
  header.e_machine = elf_machine_386;
  header.e_version = 1;
  header.e_shoff = uint32_t(out.size());
  header.e_ehsize = sizeof(elf32_header);
  header.e_shentsize = sizeof(elf32_section_header);
  header.e_shnum = s_count;
  header.e_shstrndx = s_shstrtab;
  append(out, sections, sizeof sections);
  write_record(out, 0, header);
  return out;
}
