#!/usr/bin/env python3
"""Turns a linked kernel ELF (with --emit-relocs) into the compressed kernel the image carries:
ELF bytes, then the relocation table (a 0 word, then the virtual address of every absolute
32-bit relocation), compressed by xz with the image's settings, then the unpacked length.

    make_unpack_fixture.py <kernel.elf> <output prefix>

Writes <prefix>.packed, <prefix>.unpacked and <prefix>.sizes (name value lines)."""
import struct
import subprocess
import sys

LINK_BASE = 0x1000000
SHT_REL = 9
SHF_ALLOC = 2
PT_LOAD = 1
R_386_32 = 1


def main():
    elf_path, prefix = sys.argv[1], sys.argv[2]
    elf = open(elf_path, "rb").read()
    if elf[:4] != b"\x7fELF" or elf[4] != 1:
        sys.exit("make_unpack_fixture: not an ELF32 file: " + elf_path)
    (e_phoff, e_shoff) = struct.unpack_from("<II", elf, 28)
    (e_phentsize, e_phnum, e_shentsize, e_shnum) = struct.unpack_from("<HHHH", elf, 42)

    sections = [struct.unpack_from("<IIIIIIIIII", elf, e_shoff + i * e_shentsize)
                for i in range(e_shnum)]
    sites = []
    for (_, sh_type, _, _, offset, size, _, info, _, entsize) in sections:
        if sh_type != SHT_REL or not sections[info][2] & SHF_ALLOC:
            continue
        for at in range(offset, offset + size, entsize):
            r_offset, r_info = struct.unpack_from("<II", elf, at)
            if r_info & 0xFF == R_386_32:
                sites.append(r_offset)
    if not sites:
        sys.exit("make_unpack_fixture: no absolute relocations in " + elf_path)

    loads = []
    for i in range(e_phnum):
        p_type, p_offset, _, p_paddr, p_filesz, p_memsz = struct.unpack_from(
            "<IIIIII", elf, e_phoff + i * e_phentsize)
        if p_type == PT_LOAD:
            loads.append((p_offset, p_paddr, p_filesz, p_memsz))
    last = max(loads, key=lambda l: l[1])
    relocation_limit = last[1] - LINK_BASE + last[2]
    area = max(p_paddr - LINK_BASE + p_memsz for (_, p_paddr, _, p_memsz) in loads)

    unpacked = elf + struct.pack("<I", 0) + b"".join(struct.pack("<I", s) for s in sorted(sites))
    stream = subprocess.run(
        ["xz", "--format=lzma", "--lzma1=preset=9e,lc=3,lp=0,pb=2,dict=64MiB", "-c"],
        input=unpacked, stdout=subprocess.PIPE, check=True).stdout
    packed = stream + struct.pack("<I", len(unpacked))

    open(prefix + ".packed", "wb").write(packed)
    open(prefix + ".unpacked", "wb").write(unpacked)
    with open(prefix + ".sizes", "w") as f:
        f.write("unpack_area_size %d\n" % max(area, len(unpacked)))
        f.write("packed_kernel_length %d\n" % len(packed))
        f.write("unpacked_length %d\n" % len(unpacked))
        f.write("relocation_limit %d\n" % relocation_limit)
        f.write("relocations %d\n" % len(sites))


if __name__ == "__main__":
    main()
