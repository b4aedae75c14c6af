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

// Byte offset of program header index.
uint32_t phdr_offset(const bytes& file, unsigned index) {
  return get_u32(&file[28]) + index * sizeof(elf32_program_header);
}

// The fixture's program headers: index 0 ("segment 1" in messages) is .text (file offset 0x1000,
// physical 0x1000000, 0x13 bytes, R E), index 1 is .data and .bss (file offset 0x2000, physical
// 0x1001000, 0xC file bytes of 0x4C, RW).
void set_segment(bytes& file, unsigned index, size_t field, uint32_t value) {
  put_u32(&file[phdr_offset(file, index) + field], value);
}

// Places a segment at physical address physical (and its virtual twin) without moving its bytes.
void link_segment_at(bytes& file, unsigned index, uint32_t physical) {
  set_segment(file, index, offsetof(elf32_program_header, p_paddr), physical);
  set_segment(file, index, offsetof(elf32_program_header, p_vaddr), physical + kernel_virtual_offset);
}

// Appends a copy of program header index to the table; the fixture's table is followed by
// zeros up to its first segment, so there is room.
void repeat_segment(bytes& file, unsigned index) {
  uint16_t count = get_u16(&file[offsetof(elf32_header, e_phnum)]);
  std::memcpy(&file[phdr_offset(file, count)], &file[phdr_offset(file, index)], sizeof(elf32_program_header));
  put_u16(&file[offsetof(elf32_header, e_phnum)], count + 1);
}

// Gives .bss a segment of its own, as GNU ld writes it for PHDRS { text; data; bss; }: .data's
// segment ends with its 0xC file bytes at 0x1001010, and a third segment holds the 0x3C zeroed
// bytes behind them with no file bytes, at file offset file_offset (GNU ld: small, congruent
// with the address modulo the page), below its link offset 0x1010.
void zeroed_data_segment_of_its_own(bytes& file, uint32_t file_offset) {
  set_segment(file, 1, offsetof(elf32_program_header, p_memsz), 0x10);
  repeat_segment(file, 1);
  set_segment(file, 2, offsetof(elf32_program_header, p_filesz), 0);
  set_segment(file, 2, offsetof(elf32_program_header, p_memsz), 0x3C);
  link_segment_at(file, 2, 0x1001010);
  set_segment(file, 2, offsetof(elf32_program_header, p_offset), file_offset);
}

// .rel.data: the words at 0xC1001000 (fixture_entry), 0xC1001004 (.bss) and 0xC1001008 (the
// absolute fixture_absolute, which stays out of the table).
uint32_t first_rel_entry(const bytes& file) {
  elf_file elf(file, "fixture");
  for (const auto& s : elf.sections())
    if (s.sh_type == sht_rel && (elf.sections()[s.sh_info].sh_flags & shf_alloc) &&
        elf.section_name(s.sh_info) == ".data")
      return s.sh_offset;
  ADD_FAILURE() << "fixture has no .rel.data";
  return 0;
}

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

// Overwrites the name of section index in place with name, which must be no longer.
void rename_section(bytes& file, uint32_t index, const std::string& name) {
  elf_file elf(file, "fixture");
  ASSERT_LE(name.size(), elf.section_name(index).size());
  uint32_t at = elf.sections()[elf.header().e_shstrndx].sh_offset + elf.sections()[index].sh_name;
  std::memcpy(&file[at], name.c_str(), name.size() + 1);
}

// The number of symbols in the table the relocation section names.
uint32_t symbol_count(const bytes& file, uint32_t rel_section) {
  elf_file elf(file, "fixture");
  return uint32_t(elf.symbols(elf.sections()[rel_section].sh_link).size());
}

void set_relocated_word(bytes& file, unsigned entry, uint32_t address) {
  put_u32(&file[first_rel_entry(file) + entry * sizeof(elf32_rel)], address);
}

// One broken rule each: what it damages in a copy of the fixture, and what the refusal says.
struct refusal {
  std::string name;
  std::function<void(bytes&)> damage;
  std::string message;
};

// Every refusal also quotes the file's bytes only as printable text, whatever they hold.
void expect_refusals(std::initializer_list<refusal> cases) {
  for (const auto& c : cases) {
    bytes file = fixture();
    c.damage(file);
    try {
      prepare_kernel(file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const tool_error& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
      EXPECT_TRUE(std::all_of(message.begin(), message.end(), [](char b) { return b >= 0x20 && b < 0x7F; }))
          << c.name << ": the message holds a byte that is not printable text";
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
  EXPECT_EQ(payload.relocation_limit, data.p_paddr - link_base + data.p_filesz);
  EXPECT_EQ(payload.memory_end, data.p_paddr - link_base + data.p_memsz);
  // One code segment: both code ranges name it, rounded to whole pages.
  EXPECT_EQ(payload.main_code_span, 0x1000u);
  EXPECT_EQ(payload.extra_code_offset, 0u);
  EXPECT_EQ(payload.extra_code_span, 0x1000u);
}

// The checker has only the payload: its ELF part, cut at elf_bytes, must give the same layout
// as the kernel file it was made from.
TEST(KernelPayload, ItsElfPartGivesTheLayoutTheKernelFileGave) {
  const size_t offset = offsetof(elf32_program_header, p_offset), filesz = offsetof(elf32_program_header, p_filesz),
               flags = offsetof(elf32_program_header, p_flags), align = offsetof(elf32_program_header, p_align);
  struct variant {
    const char* name;
    std::function<void(bytes&)> change;
  };
  const variant variants[] = {
      {"one code segment", [](bytes&) {}},
      {"two code segments", [&](bytes& f) { set_segment(f, 1, flags, 7); }},
      // Its file offset, free without an alignment, lies in the file but behind what the payload
      // keeps (.data's bytes end at 0x200C).
      {"a last segment of zeroed data alone",
       [&](bytes& f) {
         repeat_segment(f, 1);
         set_segment(f, 2, filesz, 0);
         link_segment_at(f, 2, 0x1002000);
         set_segment(f, 2, offset, 0x2100);
         set_segment(f, 2, align, 0);
       }},
      {"zeroed data in a segment of its own, stored below its link offset",
       [](bytes& f) { zeroed_data_segment_of_its_own(f, 0x10); }},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    bytes file = fixture();
    v.change(file);
    kernel_payload payload = prepare_kernel(file);
    bytes elf_part(payload.unpacked.begin(), payload.unpacked.begin() + payload.elf_bytes);
    kernel_layout layout;
    try {
      layout = check_kernel_layout(elf_file(elf_part, "kernel"));
    } catch (const tool_error& e) {
      ADD_FAILURE() << "the ELF part is refused: " << e.what();
      continue;
    }
    EXPECT_EQ(layout.loadable_segments, payload.loadable_segments);
    EXPECT_EQ(layout.entry_offset, payload.entry_offset);
    EXPECT_EQ(layout.memory_end, payload.memory_end);
    EXPECT_EQ(layout.relocation_limit, payload.relocation_limit);
    EXPECT_EQ(layout.main_code_span, payload.main_code_span);
    EXPECT_EQ(layout.extra_code_offset, payload.extra_code_offset);
    EXPECT_EQ(layout.extra_code_span, payload.extra_code_span);
    EXPECT_EQ(layout.elf_bytes, payload.elf_bytes);
  }
}

TEST(KernelPayload, RefusesKernelsThatBreakTheContainerRules) {
  bytes pristine = fixture();
  const uint32_t data = section_index(pristine, ".data"), rel_data = section_index(pristine, ".rel.data");
  const std::string in_data = " (in section " + std::to_string(data) + " (.data))";
  const std::string rel = "section " + std::to_string(rel_data) + " (.rel.data)";
  const size_t type = offsetof(elf32_program_header, p_type), offset = offsetof(elf32_program_header, p_offset),
               filesz = offsetof(elf32_program_header, p_filesz), memsz = offsetof(elf32_program_header, p_memsz),
               flags = offsetof(elf32_program_header, p_flags), align = offsetof(elf32_program_header, p_align);
  // The fixture's file-backed image ends at link offset 0x100C, behind .data's three words.
  const std::string not_wholly_inside =
      " names a word that does not lie wholly inside the kernel's file-backed image [0xC1000000, 0xC100100C)";
  auto word_starting_before_the_end = [&](uint32_t bytes_before) {
    return refusal{"relocated word starting " + std::to_string(bytes_before) + " bytes before the end",
                   [=](bytes& f) { set_relocated_word(f, 0, 0xC100100C - bytes_before); },
                   "kernel relocation at " + hex(0xC100100C - bytes_before) + in_data + not_wholly_inside};
  };
  expect_refusals({
      {"not ELF", [](bytes& f) { f[1] = 'X'; }, "not an ELF file"},
      {"64-bit class", [](bytes& f) { f[4] = 2; }, "not a 32-bit little-endian"},
      {"other machine", [](bytes& f) { put_u16(&f[18], 62); }, "not built for i386"},
      {"shared object", [](bytes& f) { put_u16(&f[18 - 2], elf_type_dyn); }, "not an executable"},
      {"truncated", [](bytes& f) { f.resize(0x40); }, "run past the end"},
      {"no loadable segment",
       [&](bytes& f) {
         set_segment(f, 0, type, 4);
         set_segment(f, 1, type, 4);
       },
       "kernel has no loadable (PT_LOAD) segment"},
      {"wrong virtual address",
       [](bytes& f) { put_u32(&f[phdr_offset(f, 0) + 8], 0xC2000000); }, "link the kernel for virtual"},
      {"below 16 MiB",
       [](bytes& f) {
         put_u32(&f[phdr_offset(f, 0) + 12], 0x800000);
         put_u32(&f[phdr_offset(f, 0) + 8], 0xC0800000);
       },
       "lies below the link address"},
      {"more file bytes than memory bytes", [&](bytes& f) { set_segment(f, 1, filesz, 0x4D); },
       "kernel segment 2 (physical 0x1001000) has more file bytes (0x4D) than memory bytes (0x4C)"},
      {"file bytes past the end of the file",
       [&](bytes& f) {
         set_segment(f, 1, filesz, uint32_t(f.size()) - 0x2000 + 1);
         set_segment(f, 1, memsz, uint32_t(f.size()) - 0x2000 + 1);
       },
       "kernel segment 2 (physical 0x1001000) runs past the end of the file"},
      {"memory past 0x1FFFFFFF", [&](bytes& f) { set_segment(f, 1, memsz, 0x20000000 - 0x1001000 + 1); },
       "kernel segment 2 (physical 0x1001000) ends beyond 0x1FFFFFFF"},
      // Without an alignment to keep the offset congruent with the address.
      {"moves up",
       [&](bytes& f) {
         set_segment(f, 1, offset, 0x800);
         set_segment(f, 1, align, 0);
       },
       "would move up"},
      {"out of order",
       [](bytes& f) {
         uint8_t swap[32];
         std::memcpy(swap, &f[phdr_offset(f, 0)], 32);
         std::memcpy(&f[phdr_offset(f, 0)], &f[phdr_offset(f, 1)], 32);
         std::memcpy(&f[phdr_offset(f, 1)], swap, 32);
       },
       "ascending"},
      // .text stays where it lies (file offset 0 = link offset 0) and grows one byte past the
      // start of .data's file bytes.
      {"placed bytes overwrite a later segment's file bytes",
       [&](bytes& f) {
         set_segment(f, 0, offset, 0);
         set_segment(f, 0, filesz, 0x2001);
         set_segment(f, 0, memsz, 0x2001);
       },
       "kernel segment 1 (physical 0x1000000) would overwrite the file bytes of segment 2: placed, it ends at "
       "0x2001, and they start at file offset 0x2000"},
      {"no executable segment", [&](bytes& f) { set_segment(f, 0, flags, 4); },
       "kernel entry 0x1000000 is not a physical address inside an executable segment"},
      {"three executable segments",
       [&](bytes& f) {
         set_segment(f, 1, flags, 7);
         repeat_segment(f, 1);
       },
       "kernel has 3 executable segments; the image describes at most two code ranges"},
      {"entry outside code", [](bytes& f) { put_u32(&f[24], 0x2000000); }, "not a physical address inside"},
      {"alignment not a power of two", [&](bytes& f) { set_segment(f, 0, align, 0x1800); },
       "kernel segment 1 (physical 0x1000000) has alignment 0x1800, which is not a power of two"},
      // 0xFF bytes off: the unpacker would place other bytes than the segment's.
      {"file offset not congruent with the address",
       [&](bytes& f) { set_segment(f, 0, offset, 0x10FF); },
       "kernel segment 1 (physical 0x1000000) has file offset 0x10FF and virtual address 0xC1000000, which differ "
       "modulo its alignment 0x1000"},
      // A segment without file bytes is not placed, but its offset still keeps the ELF rule.
      {"segment without file bytes at a file offset not congruent with its address",
       [](bytes& f) { zeroed_data_segment_of_its_own(f, 0x11); },
       "kernel segment 3 (physical 0x1001010) has file offset 0x11 and virtual address 0xC1001010, which differ "
       "modulo its alignment 0x1000"},
      {"entry one past the end of its code segment", [](bytes& f) { put_u32(&f[24], 0x1000013); },
       "kernel entry 0x1000013 is not a physical address inside an executable segment"},
      {"no relocation sections",
       [](bytes& f) {
         elf_file elf(f, "fixture");
         uint32_t at = get_u32(&f[32]);
         for (unsigned i = 0; i < elf.sections().size(); ++i)
           if (elf.sections()[i].sh_type == sht_rel) put_u32(&f[at + 40 * i + 4], sht_progbits);
       },
       "--emit-relocs"},
      {"RELA next to REL",
       [&](bytes& f) { set_section_field(f, rel_data, offsetof(elf32_section_header, sh_type), sht_rela); },
       "kernel " + rel + " holds RELA relocations, which the image cannot apply"},
      {"relocations for no section",
       [&](bytes& f) { set_section_field(f, rel_data, offsetof(elf32_section_header, sh_info), 0); },
       "kernel relocation " + rel + " names no section"},
      {"relocations for the section one past the last",
       [&](bytes& f) {
         set_section_field(f, rel_data, offsetof(elf32_section_header, sh_info),
                           uint32_t(elf_file(f, "fixture").sections().size()));
       },
       "kernel relocation " + rel + " names no section"},
      {"relocation of an unsupported type",
       [](bytes& f) { put_u32(&f[first_rel_entry(f) + 4], (get_u32(&f[first_rel_entry(f) + 4]) & ~0xffu) | 3); },
       "kernel has relocation type 3 at 0xC1001000" + in_data},
      {"relocation against a missing symbol",
       [](bytes& f) { put_u32(&f[first_rel_entry(f) + 4], 0xFFFF00 | r_386_32); },
       "kernel relocation at 0xC1001000" + in_data + " names a symbol that does not exist"},
      {"relocation against the symbol one past the last",
       [&](bytes& f) { put_u32(&f[first_rel_entry(f) + 4], symbol_count(f, rel_data) << 8 | r_386_32); },
       "kernel relocation at 0xC1001000" + in_data + " names a symbol that does not exist"},
      {"relocation below the kernel", [](bytes& f) { set_relocated_word(f, 0, 0xC0FFFFFC); },
       "kernel relocation at 0xC0FFFFFC" + in_data + not_wholly_inside},
      {"relocation past the file-backed end", [](bytes& f) { set_relocated_word(f, 0, 0xC1002000); },
       "kernel relocation at 0xC1002000" + in_data + not_wholly_inside},
      word_starting_before_the_end(0),
      word_starting_before_the_end(1),
      word_starting_before_the_end(2),
      word_starting_before_the_end(3),
      {"repeated relocation", [](bytes& f) { set_relocated_word(f, 1, 0xC1001000); },
       "kernel has two relocations of the word at 0xC1001000, which would be relocated twice"},
      {"16-bit absolute relocation",
       [](bytes& f) {
         uint32_t at = first_rel_entry(f) + 4;
         put_u32(&f[at], (get_u32(&f[at]) & ~0xffu) | r_386_16);
       },
       "16- or 8-bit"},
      // Without file bytes the data segment's start is the relocation limit; one byte behind
      // what the payload keeps (.text ends at file offset 0x1013) it would reach the table.
      {"last segment without file bytes behind the kept bytes",
       [&](bytes& f) {
         set_segment(f, 1, filesz, 0);
         link_segment_at(f, 1, 0x1001014);
         set_segment(f, 1, offset, 0x2014);
       },
       "kernel segment 2 (physical 0x1001014) holds no file bytes and starts at link offset 0x1014, behind the end "
       "of the kernel's file bytes 0x1013, where the relocation table lies"},
      // A section name is the file's own bytes: one that would clear the screen is quoted as text.
      {"section name holding an escape sequence",
       [&](bytes& f) {
         set_relocated_word(f, 0, 0xC1002000);
         rename_section(f, data, "\x1b[2J\\");
       },
       "kernel relocation at 0xC1002000 (in section " + std::to_string(data) + " (\\x1b[2J\\x5c))"},
  });
}

// Each rule's edge, one step short of the refusal above it, is packed.
TEST(KernelPayload, PacksKernelsAtTheEdgeOfEachRule) {
  const size_t offset = offsetof(elf32_program_header, p_offset), filesz = offsetof(elf32_program_header, p_filesz),
               memsz = offsetof(elf32_program_header, p_memsz), flags = offsetof(elf32_program_header, p_flags),
               align = offsetof(elf32_program_header, p_align);
  struct edge {
    const char* name;
    std::function<void(bytes&)> change;
    std::function<void(const kernel_payload&)> check;
  };
  const edge edges[] = {
      {"as many file bytes as memory bytes",
       [&](bytes& f) { set_segment(f, 1, filesz, 0x4C); },
       [](const kernel_payload& p) { EXPECT_EQ(p.relocation_limit, 0x104Cu); }},
      {"memory up to 0x1FFFFFFF", [&](bytes& f) { set_segment(f, 1, memsz, 0x20000000 - 0x1001000); },
       [](const kernel_payload& p) { EXPECT_EQ(p.memory_end, 0x1F000000u); }},
      {"placed bytes ending where a later segment's file bytes start",
       [&](bytes& f) {
         set_segment(f, 0, offset, 0);
         set_segment(f, 0, filesz, 0x2000);
         set_segment(f, 0, memsz, 0x2000);
       },
       [](const kernel_payload& p) { EXPECT_EQ(p.main_code_span, 0x2000u); }},
      {"two executable segments", [&](bytes& f) { set_segment(f, 1, flags, 7); },
       [](const kernel_payload& p) {
         EXPECT_EQ(p.main_code_span, 0x1000u);
         EXPECT_EQ(p.extra_code_offset, 0x1000u);
         EXPECT_EQ(p.extra_code_span, 0x1000u);
       }},
      {"entry on the last byte of its code segment", [](bytes& f) { put_u32(&f[24], 0x1000012); },
       [](const kernel_payload& p) { EXPECT_EQ(p.entry_offset, 0x12u); }},
      {"file offset off its address with alignment 0, which asks for none",
       [&](bytes& f) {
         set_segment(f, 0, offset, 0x10FF);
         set_segment(f, 0, align, 0);
       },
       [](const kernel_payload& p) { EXPECT_EQ(get_u32(&p.unpacked[phdr_offset(p.unpacked, 0) + 4]), 0x10FFu); }},
      {"a segment ending at the end of the file",
       [&](bytes& f) {
         set_segment(f, 1, filesz, uint32_t(f.size()) - 0x2000);
         set_segment(f, 1, memsz, uint32_t(f.size()) - 0x2000);
       },
       [](const kernel_payload& p) { EXPECT_EQ(p.elf_bytes, uint32_t(fixture().size())); }},
      {"relocated word at the kernel's first byte", [](bytes& f) { set_relocated_word(f, 0, 0xC1000000); },
       [](const kernel_payload& p) {
         ASSERT_EQ(p.relocation_count, 3u);
         EXPECT_EQ(get_u32(&p.unpacked[p.elf_bytes + 4]), 0xC1000000u);
       }},
      // Symbol 0 stands for no symbol: the word holds a plain value and stays as linked.
      {"relocation against symbol 0",
       [](bytes& f) { put_u32(&f[first_rel_entry(f) + 4], r_386_32); },
       [](const kernel_payload& p) {
         ASSERT_EQ(p.relocation_count, 2u);
         EXPECT_NE(get_u32(&p.unpacked[p.elf_bytes + 4]), 0xC1001000u);
         EXPECT_NE(get_u32(&p.unpacked[p.elf_bytes + 8]), 0xC1001000u);
       }},
      {"relocated word ending at the end of the file-backed image",
       [](bytes& f) { set_relocated_word(f, 1, 0xC1001008); },
       [](const kernel_payload& p) {
         ASSERT_EQ(p.relocation_count, 3u);
         EXPECT_EQ(get_u32(&p.unpacked[p.elf_bytes + 12]), 0xC1001008u);
       }},
      // Not placed, so no move rule applies to it; the relocation limit is its start.
      {"zeroed data in a segment of its own, stored below its link offset",
       [](bytes& f) { zeroed_data_segment_of_its_own(f, 0x10); },
       [](const kernel_payload& p) {
         EXPECT_EQ(p.loadable_segments, 3u);
         EXPECT_EQ(p.relocation_limit, 0x1010u);
         EXPECT_EQ(p.memory_end, 0x104Cu);
         EXPECT_EQ(p.elf_bytes, 0x200Cu);
         EXPECT_EQ(p.relocation_count, 3u);
       }},
      {"last segment without file bytes starting where the kept bytes end",
       [&](bytes& f) {
         set_segment(f, 1, filesz, 0);
         link_segment_at(f, 1, 0x1001013);
         set_segment(f, 1, offset, 0x2013);
       },
       [](const kernel_payload& p) {
         EXPECT_EQ(p.relocation_limit, 0x1013u);
         EXPECT_EQ(p.elf_bytes, 0x1013u);
       }},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.name);
    bytes file = fixture();
    e.change(file);
    try {
      e.check(prepare_kernel(file));
    } catch (const tool_error& error) {
      ADD_FAILURE() << "refused: " << error.what();
    }
  }
}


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
