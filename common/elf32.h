// The ELF32 file and program headers (System V ABI, Intel386 supplement): read by the
// decompressor from the unpacked kernel and by the packing command from the kernel file.
#pragma once

#include "common/types.h"

// The first four bytes of every ELF file, and the same bytes read as one little-endian word.
inline constexpr u8 elf_magic[4] = {0x7F, 'E', 'L', 'F'};
inline constexpr u32 elf_magic_word =
    u32(elf_magic[0]) | u32(elf_magic[1]) << 8 | u32(elf_magic[2]) << 16 | u32(elf_magic[3]) << 24;
static_assert(elf_magic_word == 0x464C457F);

struct __attribute__((packed)) elf32_header {
  u8 e_ident[16];
  u16 e_type;
  u16 e_machine;
  u32 e_version;
  u32 e_entry;
  u32 e_phoff;
  u32 e_shoff;
  u32 e_flags;
  u16 e_ehsize;
  u16 e_phentsize;
  u16 e_phnum;
  u16 e_shentsize;
  u16 e_shnum;
  u16 e_shstrndx;
};
static_assert(sizeof(elf32_header) == 52);
static_assert(offsetof(elf32_header, e_entry) == 24);
static_assert(offsetof(elf32_header, e_phoff) == 28);
static_assert(offsetof(elf32_header, e_shoff) == 32);
static_assert(offsetof(elf32_header, e_phnum) == 44);
static_assert(offsetof(elf32_header, e_shstrndx) == 50);

struct __attribute__((packed)) elf32_program_header {
  u32 p_type;
  u32 p_offset;
  u32 p_vaddr;
  u32 p_paddr;
  u32 p_filesz;
  u32 p_memsz;
  u32 p_flags;
  u32 p_align;
};
static_assert(sizeof(elf32_program_header) == 32);
static_assert(offsetof(elf32_program_header, p_type) == 0);
static_assert(offsetof(elf32_program_header, p_offset) == 4);
static_assert(offsetof(elf32_program_header, p_paddr) == 12);
static_assert(offsetof(elf32_program_header, p_filesz) == 16);
static_assert(offsetof(elf32_program_header, p_flags) == 24);

constexpr u32 pt_load = 1;
