// A bounds-checked view of an ELF32 little-endian file: its header, program headers, section
// headers, symbols and REL relocation entries. Every read is checked against the file's size,
// and a section read as a table must be of that table's type and hold its bytes in the file.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "tools/byte_io.h"
#include "tools/elf32.h"

// An ELF32 file names every byte it holds with 32-bit offsets and sizes: anything longer is not
// such a file.
constexpr uint64_t largest_elf32_file = 0x100000000;
// The ELF magic as the text read_file compares a file's first bytes with.
inline const std::string elf_file_magic(reinterpret_cast<const char*>(elf_magic), sizeof elf_magic);

struct elf_symbol_entry {
  std::string name;  // the file's own bytes: quote it through printable()
  elf32_symbol symbol;
};

class elf_file {
 public:
  // what names the file in messages ("kernel", "linked 32-bit part").
  elf_file(const bytes& data, std::string what);

  const elf32_header& header() const { return header_; }
  const std::vector<elf32_program_header>& segments() const { return segments_; }
  const std::vector<elf32_section_header>& sections() const { return sections_; }
  // The name of section index, read from the section-name string table ("" when the file has
  // none): the file's own bytes, so a message quotes it through printable().
  std::string section_name(uint32_t index) const;
  // "section 5 (.rel.data)" for messages, the name made printable; never fails: without a
  // readable name it is "section 5".
  std::string describe(uint32_t index) const;
  // The file bytes of section index, which must be one that has them (not NOBITS).
  const uint8_t* contents(uint32_t index) const;
  // The symbols of the table in section index symtab_index.
  std::vector<elf_symbol_entry> symbols(uint32_t symtab_index) const;
  // All symbols of the first SHT_SYMTAB section (none when there is none).
  std::vector<elf_symbol_entry> static_symbols() const;
  // The entries of the SHT_REL section index.
  std::vector<elf32_rel> relocations(uint32_t index) const;
  const bytes& data() const { return data_; }
  const std::string& what() const { return what_; }

 private:
  // Why section index cannot be read as a table of one of types (any type that holds file bytes
  // when types is empty) made of entry_size-byte entries; "" when it can.
  std::string unusable(uint32_t index, std::initializer_list<uint32_t> types, uint32_t entry_size) const;
  // The section's bytes, or a refusal that names the section and the role it was read for.
  const uint8_t* table(uint32_t index, const std::string& role, std::initializer_list<uint32_t> types,
                       uint32_t entry_size) const;
  std::string string_at(uint32_t strtab_index, uint32_t offset, const std::string& role) const;
  void check_range(uint64_t offset, uint64_t size, const std::string& item) const;

  const bytes& data_;
  std::string what_;
  elf32_header header_{};
  std::vector<elf32_program_header> segments_;
  std::vector<elf32_section_header> sections_;
};
