#!/usr/bin/env python3
"""Fails the build when a probe kernel does not have the shape the emulator scenarios rely on:
linked for physical 16 MiB / virtual 0xC1000000, at least two loadable segments in ascending
order that move down or stay when placed, a note segment, zero-initialised data, relocations
kept, absolute address words only in writable data (code runs where it was placed, with paging off,
so an absolute address in code would point to the unmapped virtual link address).

With --zeroed-data-segment the last loadable segment must hold no file bytes and be stored at a
file offset below its offset from 16 MiB (as GNU ld stores a .bss given a segment of its own).

usage: check_probe.py KERNEL.ELF [--zeroed-data-segment]
"""
import struct
import sys

LINK_BASE = 0x1000000
VIRTUAL_OFFSET = 0xC0000000
PT_LOAD, PT_NOTE = 1, 4
SHT_REL, SHF_WRITE, SHF_ALLOC = 9, 0x1, 0x2
R_386_32 = 1


def fail(message):
    sys.exit(f"check_probe: {sys.argv[1]}: {message}")


def main():
    data = open(sys.argv[1], "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or struct.unpack_from("<H", data, 18)[0] != 3:
        fail("not an ELF32 i386 file")
    entry, phoff, shoff = struct.unpack_from("<III", data, 24)
    phnum, shentsize, shnum, shstrndx = struct.unpack_from("<HHHH", data, 44)
    phdrs = [struct.unpack_from("<8I", data, phoff + 32 * i) for i in range(phnum)]
    loads = [p for p in phdrs if p[0] == PT_LOAD]
    if len(loads) < 2:
        fail("fewer than two PT_LOAD segments")
    if not any(p[0] == PT_NOTE for p in phdrs):
        fail("no PT_NOTE segment")
    if loads[0][3] != LINK_BASE or loads[0][2] != LINK_BASE + VIRTUAL_OFFSET:
        fail("first segment not linked for physical 16 MiB / virtual 0xC1000000")
    if not LINK_BASE <= entry < LINK_BASE + 0x10000000:
        fail(f"entry {entry:#x} is not a physical address")
    previous = 0
    for _, offset, vaddr, paddr, filesz, memsz, _, _ in loads:
        # A segment without file bytes is not placed, so it cannot move up.
        if paddr < previous or (filesz and paddr - LINK_BASE > offset):
            fail("loadable segments out of order or moving up")
        if vaddr - paddr != VIRTUAL_OFFSET:
            fail("a segment's virtual address is not physical + 0xC0000000")
        previous = paddr + memsz
    if not any(p[5] > p[4] for p in loads):
        fail("no zero-initialised data")
    if "--zeroed-data-segment" in sys.argv[2:]:
        _, offset, _, paddr, filesz, _, _, _ = loads[-1]
        if filesz or paddr - LINK_BASE <= offset:
            fail("the last loadable segment is not zeroed data stored below its link offset")

    sections = [struct.unpack_from("<10I", data, shoff + shentsize * i) for i in range(shnum)]
    names_at = sections[shstrndx][4]
    for section in sections:
        name = data[names_at + section[0]:data.index(b"\0", names_at + section[0])]
        if name in (b".init_array", b".ctors", b".fini_array", b".dtors"):
            fail("the probe has a global constructor or destructor; nothing would run it")
    absolute_words = 0
    for _, kind, _, _, offset, size, _, info, _, entsize in sections:
        if kind != SHT_REL:
            continue
        target_flags = sections[info][2]
        for at in range(offset, offset + size, entsize):
            r_offset, r_info = struct.unpack_from("<II", data, at)
            if r_info & 0xFF != R_386_32:
                continue
            if target_flags & SHF_ALLOC and not target_flags & SHF_WRITE:
                fail(f"an absolute address in code or read-only data at {r_offset:#x}; the probe "
                     "reaches everything PC-relatively and keeps its address words in .data")
            absolute_words += 1
    if absolute_words == 0:
        fail("no absolute address words kept (link with --emit-relocs)")


if __name__ == "__main__":
    main()
