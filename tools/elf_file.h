// A bounds-checked view of an ELF32 little-endian file: its header, program headers, section
// headers, symbols and REL relocation entries. Every read is checked against the file's size.
#pragma once

#include <string>
#include <vector>

#include "tools/byte_io.h"
#include "tools/elf32.h"

struct elf_symbol_entry {
  std::string name;
  elf32_symbol symbol;
};

class elf_file {
 public:
  // what names the file in messages ("kernel", "linked 32-bit part").
  elf_file(const bytes& data, std::string what);

  const elf32_header& header() const { return header_; }
  const std::vector<elf32_program_header>& segments() const { return segments_; }
  const std::vector<elf32_section_header>& sections() const { return sections_; }
  std::string section_name(const elf32_section_header& section) const;
  // The symbols of the table in section index symtab_index.
  std::vector<elf_symbol_entry> symbols(uint32_t symtab_index) const;
  // All symbols of the first SHT_SYMTAB section (none when there is none).
  std::vector<elf_symbol_entry> static_symbols() const;
  std::vector<elf32_rel> relocations(const elf32_section_header& section) const;
  const bytes& data() const { return data_; }
  const std::string& what() const { return what_; }

 private:
  std::string string_at(uint32_t strtab_index, uint32_t offset) const;
  void check_range(uint64_t offset, uint64_t size, const std::string& item) const;

  const bytes& data_;
  std::string what_;
  elf32_header header_{};
  std::vector<elf32_program_header> segments_;
  std::vector<elf32_section_header> sections_;
};
