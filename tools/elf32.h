// The parts of the ELF32 format (System V ABI, Intel386 supplement) that the packing command
// reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>

struct __attribute__((packed)) elf32_header {
  uint8_t e_ident[16];
  uint16_t e_type;
  uint16_t e_machine;
  uint32_t e_version;
  uint32_t e_entry;
  uint32_t e_phoff;
  uint32_t e_shoff;
  uint32_t e_flags;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_phnum;
  uint16_t e_shentsize;
  uint16_t e_shnum;
  uint16_t e_shstrndx;
};
static_assert(sizeof(elf32_header) == 52);
static_assert(offsetof(elf32_header, e_entry) == 24);
static_assert(offsetof(elf32_header, e_phoff) == 28);
static_assert(offsetof(elf32_header, e_shoff) == 32);
static_assert(offsetof(elf32_header, e_phnum) == 44);
static_assert(offsetof(elf32_header, e_shstrndx) == 50);

struct __attribute__((packed)) elf32_program_header {
  uint32_t p_type;
  uint32_t p_offset;
  uint32_t p_vaddr;
  uint32_t p_paddr;
  uint32_t p_filesz;
  uint32_t p_memsz;
  uint32_t p_flags;
  uint32_t p_align;
};
static_assert(sizeof(elf32_program_header) == 32);
static_assert(offsetof(elf32_program_header, p_paddr) == 12);
static_assert(offsetof(elf32_program_header, p_filesz) == 16);
static_assert(offsetof(elf32_program_header, p_flags) == 24);

struct __attribute__((packed)) elf32_section_header {
  uint32_t sh_name;
  uint32_t sh_type;
  uint32_t sh_flags;
  uint32_t sh_addr;
  uint32_t sh_offset;
  uint32_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint32_t sh_addralign;
  uint32_t sh_entsize;
};
static_assert(sizeof(elf32_section_header) == 40);
static_assert(offsetof(elf32_section_header, sh_offset) == 16);
static_assert(offsetof(elf32_section_header, sh_entsize) == 36);

struct __attribute__((packed)) elf32_symbol {
  uint32_t st_name;
  uint32_t st_value;
  uint32_t st_size;
  uint8_t st_info;
  uint8_t st_other;
  uint16_t st_shndx;
};
static_assert(sizeof(elf32_symbol) == 16);
static_assert(offsetof(elf32_symbol, st_shndx) == 14);

struct __attribute__((packed)) elf32_rel {
  uint32_t r_offset;
  uint32_t r_info;
};
static_assert(sizeof(elf32_rel) == 8);

constexpr uint8_t elf_class_32 = 1;
constexpr uint8_t elf_data_lsb = 1;
constexpr uint16_t elf_type_rel = 1;
constexpr uint16_t elf_type_exec = 2;
constexpr uint16_t elf_type_dyn = 3;
constexpr uint16_t elf_machine_386 = 3;

constexpr uint32_t pt_load = 1;
constexpr uint32_t pf_x = 1;

constexpr uint32_t sht_progbits = 1;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_strtab = 3;
constexpr uint32_t sht_rela = 4;
constexpr uint32_t sht_nobits = 8;
constexpr uint32_t sht_rel = 9;
constexpr uint32_t shf_write = 1;
constexpr uint32_t shf_alloc = 2;
constexpr uint32_t shf_execinstr = 4;

constexpr uint16_t shn_undef = 0;
constexpr uint16_t shn_abs = 0xfff1;
constexpr uint8_t stb_global = 1;
constexpr uint8_t stb_weak = 2;
constexpr uint8_t stt_object = 1;
constexpr uint8_t stv_hidden = 2;

// Intel386 relocation types.
constexpr uint32_t r_386_none = 0;
constexpr uint32_t r_386_32 = 1;
constexpr uint32_t r_386_pc32 = 2;
constexpr uint32_t r_386_plt32 = 4;
constexpr uint32_t r_386_gotoff = 9;
constexpr uint32_t r_386_gotpc = 10;
constexpr uint32_t r_386_16 = 20;
constexpr uint32_t r_386_pc16 = 21;
constexpr uint32_t r_386_8 = 22;
constexpr uint32_t r_386_pc8 = 23;
