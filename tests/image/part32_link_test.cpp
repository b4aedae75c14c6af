// The checks on the linked 32-bit part quote the names it holds (its --part32 object is an
// input of the packing command) as text that cannot drive the terminal.
#include <gtest/gtest.h>

#include <functional>

#include "tools/elf_file.h"
#include "tools/part32_link.h"
#include "tools/payload_object.h"

namespace {

// A small stand-in for a linked part: the payload object, whose first section and first symbol
// are both named "packed_kernel" (".part32.packed_kernel" for the section).
bytes payload() { return make_payload_object(bytes(16, 0xAB), build_sizes_record{}, 0); }

void overwrite_string(bytes& file, uint32_t strtab, uint32_t offset, const std::string& text) {
  elf_file elf(file, "payload");
  std::memcpy(&file[elf.sections()[strtab].sh_offset + offset], text.c_str(), text.size() + 1);
}

}  // namespace

TEST(LinkedPart32, QuotesItsSectionAndSymbolNamesAsPrintableText) {
  struct fault {
    const char* name;
    std::function<void(bytes&)> damage;
    std::string message;
  };
  const fault faults[] = {
      {"relocation section",
       [](bytes& f) {
         elf_file elf(f, "payload");
         const uint32_t headers = elf.header().e_shoff + sizeof(elf32_section_header);
         put_u32(&f[headers + offsetof(elf32_section_header, sh_type)], sht_rel);
         overwrite_string(f, elf.header().e_shstrndx, elf.sections()[1].sh_name, "\x1b[2J\\rel");
       },
       "the 32-bit part needs load-time relocations (section 1 (\\x1b[2J\\x5crel), 2 entries)"},
      {"undefined symbol",
       [](bytes& f) {
         elf_file elf(f, "payload");
         uint32_t symtab = 0;
         while (elf.sections()[symtab].sh_type != sht_symtab) ++symtab;
         const uint32_t first = elf.sections()[symtab].sh_offset + sizeof(elf32_symbol);
         put_u16(&f[first + offsetof(elf32_symbol, st_shndx)], shn_undef);
         overwrite_string(f, elf.sections()[symtab].sh_link, get_u32(&f[first]), "\x1b]0;x\x07");
       },
       "the 32-bit part leaves the symbol \\x1b]0;x\\x07 undefined"},
  };
  for (const auto& f : faults) {
    bytes file = payload();
    f.damage(file);
    try {
      read_linked_part32(file);
      ADD_FAILURE() << f.name << ": accepted";
    } catch (const tool_error& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, f.message.size()), f.message) << f.name;
    }
  }
}
