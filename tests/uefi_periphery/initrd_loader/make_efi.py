#!/usr/bin/env python3
"""Wraps the loader's flat image (linked at 0x1000) into a PE32 EFI application with one section
and no base relocations (the code is position independent).
usage: make_efi.py ELF FLAT_BINARY OUTPUT"""
import struct
import subprocess
import sys

symbols = {}
for line in subprocess.run(["nm", sys.argv[1]], check=True, capture_output=True, text=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3:
        symbols[parts[2]] = int(parts[0], 16)
flat = open(sys.argv[2], "rb").read()
entry, end = symbols["initrd_loader_entry"], symbols["image_end"]
section_rva, file_align, section_align, headers = 0x1000, 0x200, 0x1000, 0x200
raw = flat + bytes(-len(flat) % file_align)
virtual_size = max(end - section_rva, len(flat))
size_of_image = section_rva + (virtual_size + section_align - 1) // section_align * section_align

dos = bytearray(0x40)
dos[0:2] = b"MZ"
struct.pack_into("<I", dos, 0x3C, 0x40)
coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, len(raw), 0, 0, entry,
                       section_rva, section_rva, 0, section_align, file_align, 0, 0, 0, 0, 0, 0,
                       0, size_of_image, headers, 0, 10, 0, 0x10000, 0x10000, 0x10000, 0x10000,
                       0, 16) + bytes(16 * 8)
section = struct.pack("<8sIIIIIIHHI", b".text", virtual_size, section_rva, len(raw), headers, 0,
                      0, 0, 0, 0xE0000060)
head = dos + coff + optional + section
open(sys.argv[3], "wb").write(head + bytes(headers - len(head)) + raw)
