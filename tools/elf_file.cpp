#include "tools/elf_file.h"

elf_file::elf_file(const bytes& data, std::string what) : data_(data), what_(std::move(what)) {
  if (data_.size() < sizeof(elf32_header) || std::memcmp(data_.data(), "\x7F" "ELF", 4) != 0)
    throw tool_error(what_ + " is not an ELF file");
  header_ = read_record<elf32_header>(data_, 0, "ELF header");
  if (header_.e_ident[4] != elf_class_32 || header_.e_ident[5] != elf_data_lsb)
    throw tool_error(what_ + " is not a 32-bit little-endian ELF file");
  if (header_.e_machine != elf_machine_386)
    throw tool_error(what_ + " is not built for i386 (ELF machine " + std::to_string(header_.e_machine) + ")");
  if (header_.e_phnum) {
    if (header_.e_phentsize != sizeof(elf32_program_header))
      throw tool_error(what_ + " has program headers of " + std::to_string(header_.e_phentsize) + " bytes, not 32");
    check_range(header_.e_phoff, uint64_t(header_.e_phnum) * sizeof(elf32_program_header), "program headers");
    for (unsigned i = 0; i < header_.e_phnum; ++i)
      segments_.push_back(read_record<elf32_program_header>(
          data_, header_.e_phoff + uint64_t(i) * sizeof(elf32_program_header), "program header"));
  }
  if (header_.e_shnum) {
    if (header_.e_shentsize != sizeof(elf32_section_header))
      throw tool_error(what_ + " has section headers of " + std::to_string(header_.e_shentsize) + " bytes, not 40");
    check_range(header_.e_shoff, uint64_t(header_.e_shnum) * sizeof(elf32_section_header), "section headers");
    for (unsigned i = 0; i < header_.e_shnum; ++i)
      sections_.push_back(read_record<elf32_section_header>(
          data_, header_.e_shoff + uint64_t(i) * sizeof(elf32_section_header), "section header"));
    for (const auto& s : sections_)
      if (s.sh_type != sht_nobits) check_range(s.sh_offset, s.sh_size, "section contents");
  }
}

void elf_file::check_range(uint64_t offset, uint64_t size, const std::string& item) const {
  if (offset > data_.size() || data_.size() - offset < size)
    throw tool_error(what_ + ": " + item + " at " + hex(offset) + " run past the end of the file");
}

std::string elf_file::string_at(uint32_t strtab_index, uint32_t offset) const {
  if (strtab_index >= sections_.size()) throw tool_error(what_ + ": string table index out of range");
  const auto& table = sections_[strtab_index];
  if (offset >= table.sh_size) throw tool_error(what_ + ": name offset outside its string table");
  const char* start = reinterpret_cast<const char*>(data_.data() + table.sh_offset + offset);
  size_t room = table.sh_size - offset;
  size_t length = strnlen(start, room);
  if (length == room) throw tool_error(what_ + ": unterminated name in its string table");
  return std::string(start, length);
}

std::string elf_file::section_name(const elf32_section_header& section) const {
  if (header_.e_shstrndx == 0) return "";
  return string_at(header_.e_shstrndx, section.sh_name);
}

std::vector<elf_symbol_entry> elf_file::symbols(uint32_t symtab_index) const {
  if (symtab_index >= sections_.size()) throw tool_error(what_ + ": symbol table index out of range");
  const auto& table = sections_[symtab_index];
  std::vector<elf_symbol_entry> result;
  for (uint64_t at = 0; at + sizeof(elf32_symbol) <= table.sh_size; at += sizeof(elf32_symbol)) {
    auto symbol = read_record<elf32_symbol>(data_, table.sh_offset + at, "symbol");
    result.push_back({symbol.st_name ? string_at(table.sh_link, symbol.st_name) : "", symbol});
  }
  return result;
}

std::vector<elf_symbol_entry> elf_file::static_symbols() const {
  for (uint32_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].sh_type == sht_symtab) return symbols(i);
  return {};
}

std::vector<elf32_rel> elf_file::relocations(const elf32_section_header& section) const {
  std::vector<elf32_rel> result;
  for (uint64_t at = 0; at + sizeof(elf32_rel) <= section.sh_size; at += sizeof(elf32_rel))
    result.push_back(read_record<elf32_rel>(data_, section.sh_offset + at, "relocation"));
  return result;
}
