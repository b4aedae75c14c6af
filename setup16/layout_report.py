#!/usr/bin/env python3
"""Turns the linked setup program into the flat 0x4000-byte setup16.bin and prints its size and
the offsets it pins. Usage: layout_report.py NM OBJCOPY setup16.elf setup16.bin"""
import subprocess
import sys

SETUP_AREA = 0x4000


def main():
    nm, objcopy, elf, out = sys.argv[1:5]
    symbols = {}
    for line in subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    subprocess.run([objcopy, "-O", "binary", elf, out], check=True)
    with open(out, "rb") as f:
        image = f.read()
    if len(image) > SETUP_AREA:
        sys.exit(f"setup16.bin: {len(image):#x} bytes, more than the {SETUP_AREA:#x}-byte setup area")
    # The file holds the zeroed data's first bytes as zeros up to the end of the setup area.
    with open(out, "wb") as f:
        f.write(image + bytes(SETUP_AREA - len(image)))

    code_end = symbols["setup_readonly_end"]
    zeroed_used = symbols["setup_zeroed_used_end"] - symbols["setup_zeroed_start"]
    print(f"setup program: code and read-only data 0x26c-{code_end:#x} ({code_end - 0x26c} bytes, "
          f"{0x3A20 - code_end} left before version_text at 0x3a20)")
    for name in ("setup_entry", "version_text", "setup_heap_limit", "setup_heap_cursor", "setup_signature",
                 "setup_zeroed_start", "setup_zeroed_end", "setup_heap_base"):
        print(f"setup program: {name:20} {symbols[name]:#06x}")
    print(f"setup program: zeroed data uses {zeroed_used} of {0x4F20 - 0x3BA0} bytes; file {SETUP_AREA:#x} bytes")


if __name__ == "__main__":
    main()
