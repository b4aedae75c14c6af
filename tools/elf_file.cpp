#include "tools/elf_file.h"

#include <algorithm>

namespace {

// The NUL-terminated string at offset in a string table's bytes; "" in problem when there is one.
std::string string_in(const uint8_t* table, uint32_t table_size, uint32_t offset, std::string& problem) {
  // An offset equal to the size is refused too, so at least one byte is left to scan below.
  if (offset >= table_size) {
    problem = "name offset " + hex(offset) + " lies outside it";
    return "";
  }
  const char* start = reinterpret_cast<const char*>(table + offset);
  size_t room = table_size - offset;
  size_t length = strnlen(start, room);
  // strnlen gives back the full room when it meets no NUL. With the six bytes NUL, ".text" and
  // offset 1, room and length are both 5 and the name is refused; one more NUL makes room 6 and
  // the name ".text".
  if (length == room) {
    problem = "the name at " + hex(offset) + " runs to its end without a NUL";
    return "";
  }
  return std::string(start, length);
}

}  // namespace

elf_file::elf_file(const bytes& data, std::string what) : data_(data), what_(std::move(what)) {
  if (data_.size() < sizeof(elf32_header) || std::memcmp(data_.data(), elf_file_magic.data(), elf_file_magic.size()) != 0)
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
  // Comparing by subtraction avoids a sum that could wrap; the first test keeps the subtraction
  // from going below zero. For a 0x1000-byte file, offset 0xFF0 leaves room for 0x10 bytes.
  if (offset > data_.size() || data_.size() - offset < size)
    throw tool_error(what_ + ": " + item + " at " + hex(offset) + " run past the end of the file");
}

std::string elf_file::unusable(uint32_t index, std::initializer_list<uint32_t> types, uint32_t entry_size) const {
  if (index >= sections_.size())
    return "does not exist (the file has " + std::to_string(sections_.size()) + " sections)";
  const auto& s = sections_[index];
  // A NOBITS section's offset and size describe memory, not the file: there is nothing to read.
  if (s.sh_type == sht_nobits) return "is NOBITS: it holds no bytes in the file";
  if (types.size() && std::find(types.begin(), types.end(), s.sh_type) == types.end())
    return "is of type " + std::to_string(s.sh_type) + ", which holds no such table";
  // Its bytes lie inside the file: the constructor refused any other section that has some.
  // A cut-off last entry would be an entry silently lost, a relocation left unapplied.
  if (s.sh_size % entry_size)
    return "holds " + hex(s.sh_size) + " bytes, not a whole number of " + std::to_string(entry_size) + "-byte entries";
  return "";
}

std::string elf_file::describe(uint32_t index) const {
  std::string text = "section " + std::to_string(index);
  uint32_t names = header_.e_shstrndx;
  if (index >= sections_.size() || names == 0 || !unusable(names, {sht_strtab}, 1).empty()) return text;
  std::string problem;
  std::string name = string_in(data_.data() + sections_[names].sh_offset, sections_[names].sh_size,
                               sections_[index].sh_name, problem);
  return problem.empty() && !name.empty() ? text + " (" + printable(name) + ")" : text;
}

// The pointer leads into the caller's buffer and carries no length: callers take sh_size from
// sections_[index], which is known to exist once this has returned.
const uint8_t* elf_file::table(uint32_t index, const std::string& role, std::initializer_list<uint32_t> types,
                               uint32_t entry_size) const {
  std::string problem = unusable(index, types, entry_size);
  if (!problem.empty()) throw tool_error(what_ + ": " + describe(index) + ", read as " + role + ", " + problem);
  return data_.data() + sections_[index].sh_offset;
}

const uint8_t* elf_file::contents(uint32_t index) const { return table(index, "section contents", {}, 1); }

std::string elf_file::string_at(uint32_t strtab_index, uint32_t offset, const std::string& role) const {
  // Must come before sections_[strtab_index] is used below, because it is what checks the index.
  const uint8_t* strings = table(strtab_index, role, {sht_strtab}, 1);
  std::string problem;
  std::string text = string_in(strings, sections_[strtab_index].sh_size, offset, problem);
  if (!problem.empty()) throw tool_error(what_ + ": " + describe(strtab_index) + ", read as " + role + ": " + problem);
  return text;
}

std::string elf_file::section_name(uint32_t index) const {
  // Tested before the index, so a file without names gives "" for any index.
  if (header_.e_shstrndx == 0) return "";
  if (index >= sections_.size()) throw tool_error(what_ + ": " + describe(index) + " does not exist");
  return string_at(header_.e_shstrndx, sections_[index].sh_name, "the section-name string table");
}

// Entries keep their file order, including the unnamed first one, so a symbol index from a
// relocation's r_info can be used directly as an index into the result.
std::vector<elf_symbol_entry> elf_file::symbols(uint32_t symtab_index) const {
  const uint8_t* entries = table(symtab_index, "a symbol table", {sht_symtab, sht_dynsym}, sizeof(elf32_symbol));
  const auto& symtab = sections_[symtab_index];
  std::string names_role = "the string table of " + describe(symtab_index);
  std::vector<elf_symbol_entry> result;
  for (uint32_t at = 0; at < symtab.sh_size; at += sizeof(elf32_symbol)) {
    elf32_symbol symbol;
    std::memcpy(&symbol, entries + at, sizeof symbol);
    // sh_link names the string table that belongs to this symbol table. A zero st_name means no
    // name, so the string table is not consulted for it and need not be usable when no symbol has
    // a name.
    result.push_back({symbol.st_name ? string_at(symtab.sh_link, symbol.st_name, names_role) : "", symbol});
  }
  return result;
}

// A dynamic symbol table is not used in place of a missing static one.
std::vector<elf_symbol_entry> elf_file::static_symbols() const {
  for (uint32_t i = 0; i < sections_.size(); ++i)
    if (sections_[i].sh_type == sht_symtab) return symbols(i);
  return {};
}

std::vector<elf32_rel> elf_file::relocations(uint32_t index) const {
  const uint8_t* entries = table(index, "a relocation table", {sht_rel}, sizeof(elf32_rel));
  // The division is exact, as table() has refused sizes that are not a multiple of 8: 0x18 bytes
  // give 3 entries.
  std::vector<elf32_rel> result(sections_[index].sh_size / sizeof(elf32_rel));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!result.empty()) std::memcpy(result.data(), entries, result.size() * sizeof(elf32_rel));
  return result;
}
