#include "tools/kernel_container.h"

#include <algorithm>
#include <map>

namespace {

constexpr uint64_t writer_reserve = page_size;

std::vector<elf32_program_header> loadable_segments(const elf_file& kernel) {
  std::vector<elf32_program_header> result;
  for (const auto& segment : kernel.segments())
    if (segment.p_type == pt_load) result.push_back(segment);
  return result;
}

void check_segments(const elf_file& kernel, const std::vector<elf32_program_header>& loads) {
  if (loads.empty()) throw tool_error("kernel has no loadable (PT_LOAD) segment");
  for (size_t i = 1; i < loads.size(); ++i)
    if (loads[i].p_paddr < loads[i - 1].p_paddr)
      throw tool_error("kernel segment " + std::to_string(i + 1) + " (physical " + hex(loads[i].p_paddr) +
                       ") is not in ascending address order");
  for (size_t i = 0; i < loads.size(); ++i) {
    const auto& s = loads[i];
    std::string which = "kernel segment " + std::to_string(i + 1) + " (physical " + hex(s.p_paddr) + ")";
    if (s.p_paddr < link_base)
      throw tool_error(which + " lies below the link address " + hex(link_base) +
                       ": link the kernel for physical 16 MiB");
    if (uint64_t(s.p_paddr) + kernel_virtual_offset != s.p_vaddr)
      throw tool_error(which + " has virtual address " + hex(s.p_vaddr) +
                       ": link the kernel for virtual = physical + " + hex(kernel_virtual_offset));
    // The unpacker takes a segment's bytes from its file offset: a linker keeps that offset
    // congruent with the address modulo the alignment, and a file where it is not has its bytes
    // elsewhere. The ELF format asks it of every loadable segment, one without file bytes too
    // (whose offset is read for nothing else), and every linker writes it so. An alignment of 0
    // or 1 asks for none.
    if (s.p_align > 1) {
      if (s.p_align & (s.p_align - 1))
        throw tool_error(which + " has alignment " + hex(s.p_align) + ", which is not a power of two");
      if ((s.p_offset - s.p_vaddr) & (s.p_align - 1))
        throw tool_error(which + " has file offset " + hex(s.p_offset) + " and virtual address " + hex(s.p_vaddr) +
                         ", which differ modulo its alignment " + hex(s.p_align));
    }
    if (s.p_filesz > s.p_memsz)
      throw tool_error(which + " has more file bytes (" + hex(s.p_filesz) + ") than memory bytes (" + hex(s.p_memsz) +
                       ")");
    // Without file bytes a segment has nothing in the file: its offset may lie anywhere the
    // alignment rule above allows, also behind the bytes the payload keeps.
    if (s.p_filesz && uint64_t(s.p_offset) + s.p_filesz > kernel.data().size())
      throw tool_error(which + " runs past the end of the file");
    if (uint64_t(s.p_paddr) + s.p_memsz - link_base > largest_unpack_area_size)
      throw tool_error(which + " ends beyond 0x1FFFFFFF");
    // Each segment with file bytes moves down (or stays) to its link offset, in table order.
    // One without file bytes is not placed at all, so its offset is never read for a move.
    if (s.p_filesz && s.p_paddr - link_base > s.p_offset)
      throw tool_error(which + " would move up (link offset " + hex(s.p_paddr - link_base) +
                       " above file offset " + hex(s.p_offset) + ")");
    // No move may overwrite bytes that a later move still reads. In ascending order every later
    // segment is placed at or above this one, so its file bytes are safe exactly when this one's
    // placed bytes end at or below their start.
    uint64_t placed_end = uint64_t(s.p_paddr) - link_base + s.p_filesz;
    for (size_t j = i + 1; j < loads.size(); ++j)
      if (s.p_filesz && loads[j].p_filesz && placed_end > loads[j].p_offset)
        throw tool_error(which + " would overwrite the file bytes of segment " + std::to_string(j + 1) +
                         ": placed, it ends at " + hex(placed_end) + ", and they start at file offset " +
                         hex(loads[j].p_offset));
  }
}

// The code ranges the UEFI stub makes read-only and executable. The first runs from the output
// address; with a single executable segment the second repeats it, since an empty range is not
// a request the firmware accepts. The entry lies in an executable segment, so there is one.
void code_ranges(const std::vector<elf32_program_header>& loads, kernel_layout& layout) {
  std::vector<const elf32_program_header*> code;
  for (const auto& s : loads)
    if (s.p_flags & pf_x) code.push_back(&s);
  if (code.size() > 2)
    throw tool_error("kernel has " + std::to_string(code.size()) +
                     " executable segments; the image describes at most two code ranges");
  auto end_of = [](const elf32_program_header* s) { return align_up(s->p_paddr - link_base + s->p_memsz, page_size); };
  layout.main_code_span = end_of(code[0]);
  if (code.size() == 2) {
    layout.extra_code_offset = (code[1]->p_paddr - link_base) & ~(page_size - 1);
    layout.extra_code_span = end_of(code[1]) - layout.extra_code_offset;
  } else {
    layout.extra_code_offset = 0;
    layout.extra_code_span = layout.main_code_span;
  }
}

}  // namespace

kernel_layout check_kernel_layout(const elf_file& kernel) {
  const elf32_header& header = kernel.header();
  if (header.e_type != elf_type_exec)
    throw tool_error("kernel is not an executable ELF file (type " + std::to_string(header.e_type) + ")");
  auto loads = loadable_segments(kernel);
  check_segments(kernel, loads);

  kernel_layout layout;
  layout.loadable_segments = uint32_t(loads.size());
  for (const auto& s : loads) layout.memory_end = std::max(layout.memory_end, s.p_paddr - link_base + s.p_memsz);
  layout.relocation_limit = loads.back().p_paddr - link_base + loads.back().p_filesz;
  bool entry_in_code = false;
  for (const auto& s : loads)
    if ((s.p_flags & pf_x) && header.e_entry >= s.p_paddr && header.e_entry - s.p_paddr < s.p_memsz)
      entry_in_code = true;
  if (!entry_in_code)
    throw tool_error("kernel entry " + hex(header.e_entry) + " is not a physical address inside an executable segment");
  layout.entry_offset = header.e_entry - link_base;
  code_ranges(loads, layout);

  // The unpacker reads only the ELF header, the program headers and the segments' file bytes:
  // everything behind them (section headers, symbols, the relocation sections) stays out. A
  // segment whose bytes are not in the file (only a loadable one is refused for it) adds nothing.
  uint64_t keep = uint64_t(header.e_phoff) + header.e_phnum * sizeof(elf32_program_header);
  keep = std::max<uint64_t>(keep, sizeof(elf32_header));
  for (const auto& s : kernel.segments())
    if (s.p_filesz && uint64_t(s.p_offset) + s.p_filesz <= kernel.data().size())
      keep = std::max<uint64_t>(keep, uint64_t(s.p_offset) + s.p_filesz);
  layout.elf_bytes = uint32_t(keep);

  // No move reaches the table: a segment placed at or below its file offset ends at or below
  // its own file bytes, which are kept. But relocated words are bounded by relocation_limit
  // alone, so it must not reach into the table either. Only a last segment without file bytes
  // can put it there: its start is the limit, and nothing kept need lie below it.
  if (layout.relocation_limit > layout.elf_bytes)
    throw tool_error("kernel segment " + std::to_string(loads.size()) + " (physical " + hex(loads.back().p_paddr) +
                     ") holds no file bytes and starts at link offset " + hex(layout.relocation_limit) +
                     ", behind the end of the kernel's file bytes " + hex(layout.elf_bytes) +
                     ", where the relocation table lies: put its zeroed data into the segment before it");
  return layout;
}

std::string file_backed_image(uint32_t relocation_limit) {
  const uint32_t first = link_base + kernel_virtual_offset;
  return "the kernel's file-backed image [" + hex(first) + ", " + hex(uint64_t(first) + relocation_limit) + ")";
}

bool word_inside_file_backed_image(uint32_t address, uint32_t relocation_limit) {
  const uint32_t first = link_base + kernel_virtual_offset;
  return address >= first && address - first <= relocation_limit && relocation_limit - (address - first) >= 4;
}

std::vector<uint32_t> extract_relocations(const elf_file& kernel, uint32_t relocation_limit) {
  std::vector<uint32_t> words;
  bool found_table = false;
  std::map<uint32_t, std::vector<elf_symbol_entry>> symbol_tables;
  const auto& sections = kernel.sections();
  for (uint32_t index = 0; index < sections.size(); ++index) {
    const auto& section = sections[index];
    // The table is made from REL sections alone: the words a RELA section names would never be
    // relocated.
    if (section.sh_type == sht_rela)
      throw tool_error("kernel " + kernel.describe(index) +
                       " holds RELA relocations, which the image cannot apply: link the kernel for i386 "
                       "(ld -m elf_i386), whose relocations are REL");
    if (section.sh_type != sht_rel) continue;
    if (section.sh_info >= sections.size() || section.sh_info == 0)
      throw tool_error("kernel relocation " + kernel.describe(index) + " names no section");
    if (!(sections[section.sh_info].sh_flags & shf_alloc)) continue;  // debug information
    found_table = true;
    // A kernel has one symbol table shared by dozens of relocation sections: read it once.
    auto cached = symbol_tables.find(section.sh_link);
    if (cached == symbol_tables.end()) cached = symbol_tables.emplace(section.sh_link, kernel.symbols(section.sh_link)).first;
    const auto& symbols = cached->second;
    std::string target = kernel.describe(section.sh_info);
    for (const auto& rel : kernel.relocations(index)) {
      uint32_t type = rel.r_info & 0xff;
      uint32_t symbol_index = rel.r_info >> 8;
      std::string where = " at " + hex(rel.r_offset) + " (in " + target + ")";
      switch (type) {
        case r_386_none:
        case r_386_pc32:
        case r_386_plt32:
        case r_386_pc16:
        case r_386_pc8:
        case r_386_gotoff:
        case r_386_gotpc:
          continue;  // relative to the code or to its GOT: moves with it
        case r_386_32:
          break;
        case r_386_16:
        case r_386_8:
          throw tool_error("kernel has a 16- or 8-bit absolute relocation" + where +
                           ", which cannot follow the kernel when it moves");
        default:
          throw tool_error("kernel has relocation type " + std::to_string(type) + where +
                           "; only absolute 32-bit, PC-relative and GOT-relative relocations are supported");
      }
      if (symbol_index >= symbols.size())
        throw tool_error("kernel relocation" + where + " names a symbol that does not exist");
      // A word that holds an absolute value, not an address of the kernel, stays as linked.
      if (symbol_index == 0 || symbols[symbol_index].symbol.st_shndx == shn_abs) continue;
      if (!word_inside_file_backed_image(rel.r_offset, relocation_limit))
        throw tool_error("kernel relocation" + where + " names a word that does not lie wholly inside " +
                         file_backed_image(relocation_limit));
      words.push_back(rel.r_offset);
    }
  }
  if (!found_table)
    throw tool_error("kernel has no relocation sections: link it with ld --emit-relocs");
  std::sort(words.begin(), words.end());
  auto repeat = std::adjacent_find(words.begin(), words.end());
  if (repeat != words.end())
    throw tool_error("kernel has two relocations of the word at " + hex(*repeat) + ", which would be relocated twice");
  return words;
}

kernel_payload prepare_kernel(const bytes& kernel_elf) {
  elf_file kernel(kernel_elf, "kernel");
  kernel_payload payload;
  static_cast<kernel_layout&>(payload) = check_kernel_layout(kernel);
  std::vector<uint32_t> words = extract_relocations(kernel, payload.relocation_limit);

  payload.unpacked.assign(kernel_elf.begin(), kernel_elf.begin() + payload.elf_bytes);
  elf32_header header = kernel.header();
  header.e_shoff = 0;
  header.e_shnum = 0;
  header.e_shstrndx = 0;
  header.e_shentsize = 0;
  write_record(payload.unpacked, 0, header);

  payload.unpacked.resize(payload.unpacked.size() + 4 * (1 + words.size()), 0);
  uint8_t* table = payload.unpacked.data() + payload.elf_bytes + 4;
  for (size_t i = 0; i < words.size(); ++i) put_u32(table + 4 * i, words[i]);
  payload.relocation_count = uint32_t(words.size());
  if (payload.unpacked.size() > largest_unpack_area_size)
    throw tool_error("kernel image is larger than the kernel region can hold");
  return payload;
}

uint64_t reader_start(const in_place_layout& layout) {
  return uint64_t(layout.unpack_area_size) - layout.part32_memory_size + layout.packed_kernel_offset;
}

std::string in_place_violation(const in_place_layout& layout) {
  if (layout.unpack_area_size < layout.memory_end)
    return "unpack_area_size " + hex(layout.unpack_area_size) + " does not cover the kernel's memory image " +
           hex(layout.memory_end);
  if (uint64_t(layout.unpack_area_size) < uint64_t(layout.part32_memory_size) + page_size)
    return "unpack_area_size " + hex(layout.unpack_area_size) + " does not leave a page above the 32-bit part in memory " +
           hex(layout.part32_memory_size);
  uint64_t start = reader_start(layout);
  if (layout.max_excess >= 0 && uint64_t(layout.max_excess) >= start)
    return "the decoder's writer would overtake its reader: it runs up to " + hex(uint64_t(layout.max_excess)) +
           " bytes ahead, the compressed kernel starts " + hex(start) + " bytes from the output";
  if (layout.unpacked_length > start + layout.packed_kernel_length)
    return "the unpacked kernel (" + hex(layout.unpacked_length) + " bytes) would run past the compressed kernel's end " +
           hex(start + layout.packed_kernel_length);
  return "";
}

uint32_t choose_unpack_area_size(in_place_layout layout) {
  uint64_t behind = uint64_t(layout.part32_memory_size) - layout.packed_kernel_offset;
  // The entry stage copies itself upwards while it runs from the bottom of its source: a copy
  // that landed less than the entry code's length above the source would overwrite the code
  // still to run. A page between the part's size and the area keeps every copy that far away.
  uint64_t need = std::max<uint64_t>(layout.memory_end, uint64_t(layout.part32_memory_size) + page_size);
  // The host decode measured the writer's lead exactly; a page on top keeps the in-place
  // decode clear of its input even so.
  need = std::max<uint64_t>(need, uint64_t(std::max<int64_t>(layout.max_excess, 0)) + writer_reserve + behind);
  if (layout.unpacked_length > layout.packed_kernel_length)
    need = std::max<uint64_t>(need, uint64_t(layout.unpacked_length) - layout.packed_kernel_length + behind);
  need = (need + page_size - 1) & ~uint64_t(page_size - 1);
  if (need > largest_unpack_area_size)
    throw tool_error("in-place unpacking needs a working area of " + hex(need) + " bytes, more than the " +
                     hex(largest_unpack_area_size) + " the kernel region may have");
  layout.unpack_area_size = uint32_t(need);
  std::string problem = in_place_violation(layout);
  if (!problem.empty()) throw tool_error("internal error: " + problem);
  return layout.unpack_area_size;
}
