// The packing command's view of a kernel: the relocation table it extracts, the payload it
// builds and the kernels it refuses.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tools/kernel_container.h"

namespace {

bytes fixture() { return read_file(ORVEX_FIXTURE_KERNEL, largest_elf32_file, "kernel"); }

std::map<std::string, uint32_t> symbols_of(const bytes& file) {
  elf_file elf(file, "fixture");
  std::map<std::string, uint32_t> result;
  for (const auto& s : elf.static_symbols()) result[s.name] = s.symbol.st_value;
  return result;
}

// Byte offset of the first program header (or section header) that satisfies pick.
uint32_t phdr_offset(const bytes& file, unsigned index) {
  return get_u32(&file[28]) + index * sizeof(elf32_program_header);
}

uint32_t first_rel_entry(const bytes& file) {
  elf_file elf(file, "fixture");
  for (const auto& s : elf.sections())
    if (s.sh_type == sht_rel && (elf.sections()[s.sh_info].sh_flags & shf_alloc) &&
        elf.section_name(s.sh_info) == ".data")
      return s.sh_offset;
  ADD_FAILURE() << "fixture has no .rel.data";
  return 0;
}

// One broken rule each: what it damages in a copy of the fixture, and what the refusal says.
struct refusal {
  const char* name;
  std::function<void(bytes&)> damage;
  std::string message;
};

void expect_refusals(std::initializer_list<refusal> cases) {
  for (const auto& c : cases) {
    bytes file = fixture();
    c.damage(file);
    try {
      prepare_kernel(file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const tool_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace

TEST(KernelPayload, TableHoldsTheAbsoluteAddressWordsAscendingBehindOneZero) {
  bytes file = fixture();
  auto sym = symbols_of(file);
  kernel_payload payload = prepare_kernel(file);

  // The mov's immediate, fixture_word_a and fixture_word_b hold kernel addresses; the call,
  // and the words holding the absolute constant fixture_absolute, do not.
  std::vector<uint32_t> expected = {sym["fixture_imm_insn"] + 1, sym["fixture_word_a"], sym["fixture_word_b"]};
  ASSERT_EQ(payload.relocation_count, expected.size());
  ASSERT_EQ(payload.unpacked.size(), payload.elf_bytes + 4 * (1 + expected.size()));
  EXPECT_EQ(get_u32(&payload.unpacked[payload.elf_bytes]), 0u);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(get_u32(&payload.unpacked[payload.elf_bytes + 4 + 4 * i]), expected[i]) << i;
}

TEST(KernelPayload, KeepsOnlyWhatTheUnpackerReadsAndDerivesTheBuildConstants) {
  bytes file = fixture();
  auto sym = symbols_of(file);
  kernel_payload payload = prepare_kernel(file);
  elf_file elf(payload.unpacked, "payload");
  EXPECT_EQ(elf.header().e_shoff, 0u);
  EXPECT_EQ(elf.header().e_shnum, 0u);
  ASSERT_EQ(elf.segments().size(), 2u);
  const auto& text = elf.segments()[0];
  const auto& data = elf.segments()[1];
  // Segment bytes are carried unchanged, up to the end of the last one.
  EXPECT_EQ(payload.elf_bytes, data.p_offset + data.p_filesz);
  EXPECT_TRUE(std::equal(file.begin() + text.p_offset, file.begin() + text.p_offset + text.p_filesz,
                         payload.unpacked.begin() + text.p_offset));
  EXPECT_EQ(payload.entry_offset, sym["fixture_entry"] - 0xC1000000);
  EXPECT_EQ(payload.relocation_limit, data.p_paddr - kernel_link_base + data.p_filesz);
  EXPECT_EQ(payload.memory_end, data.p_paddr - kernel_link_base + data.p_memsz);
  // One code segment: both code ranges name it, rounded to whole pages.
  EXPECT_EQ(payload.main_code_span, 0x1000u);
  EXPECT_EQ(payload.extra_code_offset, 0u);
  EXPECT_EQ(payload.extra_code_span, 0x1000u);
}

TEST(KernelPayload, RefusesKernelsThatBreakTheContainerRules) {
  expect_refusals({
      {"not ELF", [](bytes& f) { f[1] = 'X'; }, "not an ELF file"},
      {"64-bit class", [](bytes& f) { f[4] = 2; }, "not a 32-bit little-endian"},
      {"other machine", [](bytes& f) { put_u16(&f[18], 62); }, "not built for i386"},
      {"shared object", [](bytes& f) { put_u16(&f[18 - 2], elf_type_dyn); }, "not an executable"},
      {"truncated", [](bytes& f) { f.resize(0x40); }, "run past the end"},
      {"wrong virtual address",
       [](bytes& f) { put_u32(&f[phdr_offset(f, 0) + 8], 0xC2000000); }, "link the kernel for virtual"},
      {"below 16 MiB",
       [](bytes& f) {
         put_u32(&f[phdr_offset(f, 0) + 12], 0x800000);
         put_u32(&f[phdr_offset(f, 0) + 8], 0xC0800000);
       },
       "lies below the link address"},
      {"moves up", [](bytes& f) { put_u32(&f[phdr_offset(f, 1) + 4], 0x800); }, "would move up"},
      {"out of order",
       [](bytes& f) {
         uint8_t swap[32];
         std::memcpy(swap, &f[phdr_offset(f, 0)], 32);
         std::memcpy(&f[phdr_offset(f, 0)], &f[phdr_offset(f, 1)], 32);
         std::memcpy(&f[phdr_offset(f, 1)], swap, 32);
       },
       "ascending"},
      {"entry outside code", [](bytes& f) { put_u32(&f[24], 0x2000000); }, "not a physical address inside"},
      {"no relocation sections",
       [](bytes& f) {
         elf_file elf(f, "fixture");
         uint32_t at = get_u32(&f[32]);
         for (unsigned i = 0; i < elf.sections().size(); ++i)
           if (elf.sections()[i].sh_type == sht_rel) put_u32(&f[at + 40 * i + 4], sht_progbits);
       },
       "--emit-relocs"},
      {"relocation below the kernel", [](bytes& f) { put_u32(&f[first_rel_entry(f)], 0xC0FFFFFC); }, "outside"},
      {"relocation past the file-backed end",
       [](bytes& f) { put_u32(&f[first_rel_entry(f)], 0xC1000000 + 0x2000); }, "outside"},
      {"16-bit absolute relocation",
       [](bytes& f) {
         uint32_t at = first_rel_entry(f) + 4;
         put_u32(&f[at], (get_u32(&f[at]) & ~0xffu) | r_386_16);
       },
       "16- or 8-bit"},
  });
}

namespace {

uint32_t section_index(const bytes& file, const char* name) {
  elf_file elf(file, "fixture");
  for (uint32_t i = 0; i < elf.sections().size(); ++i)
    if (elf.section_name(i) == name) return i;
  ADD_FAILURE() << "fixture has no " << name;
  return 0;
}

void set_section_field(bytes& file, uint32_t index, size_t field, uint32_t value) {
  put_u32(&file[get_u32(&file[32]) + index * sizeof(elf32_section_header) + field], value);
}

}  // namespace

// A section read as a string, symbol or relocation table must be one: a NOBITS section (whose
// offset and size describe memory), one of another type, a missing one or one cut mid-entry is
// refused with a message naming it, and nothing is read outside the file.
TEST(KernelPayload, RefusesSectionsThatCannotServeAsTheTableTheyAreReadAs) {
  bytes pristine = fixture();
  const uint32_t symtab = section_index(pristine, ".symtab"), strtab = section_index(pristine, ".strtab"),
                 shstrtab = section_index(pristine, ".shstrtab"), rel_data = section_index(pristine, ".rel.data");
  const std::string sym = "section " + std::to_string(symtab) + " (.symtab)";
  const std::string str = "section " + std::to_string(strtab) + " (.strtab)";
  const std::string rel = "section " + std::to_string(rel_data) + " (.rel.data)";
  const size_t type = offsetof(elf32_section_header, sh_type), offset = offsetof(elf32_section_header, sh_offset),
               size = offsetof(elf32_section_header, sh_size), link = offsetof(elf32_section_header, sh_link);
  const uint32_t past_the_end = uint32_t(pristine.size()) + 0x1000;
  expect_refusals({
      {"symbol string table NOBITS, past the end",
       [&](bytes& f) {
         set_section_field(f, strtab, type, sht_nobits);
         set_section_field(f, strtab, offset, past_the_end);
         set_section_field(f, strtab, size, 0x1000);
       },
       "kernel: " + str + ", read as the string table of " + sym + ", is NOBITS: it holds no bytes in the file"},
      {"symbol table NOBITS",
       [&](bytes& f) {
         set_section_field(f, symtab, type, sht_nobits);
         set_section_field(f, symtab, offset, past_the_end);
       },
       sym + ", read as a symbol table, is NOBITS: it holds no bytes in the file"},
      {"symbol table names itself as its strings",
       [&](bytes& f) { set_section_field(f, symtab, link, symtab); },
       sym + ", read as the string table of " + sym + ", is of type 2, which holds no such table"},
      {"relocations name the string table as their symbols",
       [&](bytes& f) { set_section_field(f, rel_data, link, strtab); },
       str + ", read as a symbol table, is of type 3, which holds no such table"},
      {"relocations name a section that does not exist",
       [&](bytes& f) { set_section_field(f, rel_data, link, 200); },
       "section 200, read as a symbol table, does not exist"},
      {"relocation table cut mid-entry",
       [&](bytes& f) { set_section_field(f, rel_data, size, 0x14); },
       rel + ", read as a relocation table, holds 0x14 bytes, not a whole number of 8-byte entries"},
      {"symbol table cut mid-entry",
       [&](bytes& f) { set_section_field(f, symtab, size, 0x128); },
       sym + ", read as a symbol table, holds 0x128 bytes, not a whole number of 16-byte entries"},
      // Names are not read from a NOBITS section either (though its old bytes are still in the
      // file here): the message names the section by number alone.
      {"section names NOBITS too",
       [&](bytes& f) {
         set_section_field(f, shstrtab, type, sht_nobits);
         set_section_field(f, strtab, type, sht_nobits);
       },
       "kernel: section " + std::to_string(strtab) + ", read as the string table of section " + std::to_string(symtab) +
           ", is NOBITS"},
  });
}
