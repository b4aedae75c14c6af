// The parts of the ELF32 format (System V ABI, Intel386 supplement) that the packing command
// reads and writes, beyond the file and program headers it shares with the decompressor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/elf32.h"

// Records are copied straight from file bytes, so the layout must match the format exactly: packed
// rules out padding and the assertions below catch a moved field.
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

// st_info holds the binding in its high four bits and the type in its low four: a global object is
// stb_global << 4 | stt_object, 0x11.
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

// A REL entry has no addend field; the addend sits in the bytes to be patched. r_info keeps the
// symbol index above its low 8 bits and the type in them: 0x501 is symbol 5, type r_386_32.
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

constexpr uint32_t pf_x = 1;

constexpr uint32_t sht_progbits = 1;
constexpr uint32_t sht_symtab = 2;
constexpr uint32_t sht_strtab = 3;
constexpr uint32_t sht_rela = 4;
constexpr uint32_t sht_nobits = 8;
constexpr uint32_t sht_rel = 9;
constexpr uint32_t sht_dynsym = 11;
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
// Relative to the patched place: symbol 0x5000, addend -4 and place 0x1000 give 0x3FFC.
constexpr uint32_t r_386_pc32 = 2;
constexpr uint32_t r_386_plt32 = 4;
constexpr uint32_t r_386_gotoff = 9;
constexpr uint32_t r_386_gotpc = 10;
constexpr uint32_t r_386_16 = 20;
constexpr uint32_t r_386_pc16 = 21;
constexpr uint32_t r_386_8 = 22;
constexpr uint32_t r_386_pc8 = 23;
