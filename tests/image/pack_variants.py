#!/usr/bin/env python3
"""Packs and checks many sound kernels that differ a little, so that a rule of the packing
command or of the checker that holds for most kernels but not for all shows up.

    pack_variants.py --pack ORVEX_PACK --check ORVEX_CHECK --work DIR
                     [--probe PROBE.elf [--probe-count N]] [--readme README.md --orvex TOP]

Two families of kernels, each made the same way on every run (fixed seeds):
- probe: copies of the probe kernel, each with 8 bytes of its data filler (probe_padding_data,
  which the probe never reads and which holds no relocated word) set to other values;
- readme: the README's own sample kernel ("Packing your own kernel"), built as the README says
  with its greeting 0 to 29 characters longer.
Every variant is packed by orvex-pack and its image checked by orvex-check, several at a time.
Exit status 0 when every one was packed and passed the check; otherwise 1, after a count of the
failures per family and the first messages.

probe_variant(kernel, index) is also what the emulator scenarios boot.
"""
import argparse
import concurrent.futures
import os
import random
import re
import runpy
import shutil
import struct
import subprocess
import sys
from pathlib import Path

BYTES_CHANGED = 8
GREETING = "hello from my kernel"
LONGER_GREETING = GREETING + ", packed and started by the boot image on each of its roads"
GREETING_LENGTHS = 30
SHT_SYMTAB, SHT_REL = 2, 9
# The README's code blocks are read as its own check reads them.
README_CHECK = runpy.run_path(str(Path(__file__).resolve().parents[1] / "readme/check_readme_commands.py"))
RECIPE_HEADING = README_CHECK["RECIPE_HEADING"]


def _sections(elf):
    shoff, = struct.unpack_from("<I", elf, 32)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", elf, 46)
    return [struct.unpack_from("<10I", elf, shoff + i * shentsize) for i in range(shnum)]


def _string(elf, at):
    return elf[at:elf.index(b"\0", at)].decode()


def filler_region(elf):
    """(file offset, length, relocated file offsets) of the section holding probe_padding_data,
    from that symbol to the section's end."""
    sections = _sections(elf)
    for sh in sections:
        if sh[1] != SHT_SYMTAB:
            continue
        strings = sections[sh[6]][4]
        for at in range(sh[4], sh[4] + sh[5], 16):
            name, value, _, _, _, index = struct.unpack_from("<IIIBBH", elf, at)
            if _string(elf, strings + name) == "probe_padding_data":
                section = sections[index]
                start = section[4] + value - section[3]
                relocated = set()
                for rel in sections:
                    if rel[1] == SHT_REL and rel[7] == index:
                        for entry in range(rel[4], rel[4] + rel[5], 8):
                            r_offset, = struct.unpack_from("<I", elf, entry)
                            relocated.update(section[4] + r_offset - section[3] + k for k in range(4))
                return start, section[4] + section[5] - start, relocated
    raise SystemExit("pack_variants: the kernel has no symbol probe_padding_data")


def probe_variant(kernel, index):
    """The probe kernel with BYTES_CHANGED bytes of its data filler changed, chosen by index."""
    start, length, relocated = filler_region(kernel)
    rng = random.Random(f"probe variant {index}")
    out = bytearray(kernel)
    positions = [p for p in range(start, start + length) if p not in relocated]
    for at in rng.sample(positions, BYTES_CHANGED):
        out[at] = (out[at] + rng.randrange(1, 256)) & 0xFF
    return bytes(out)


def readme_recipe(readme):
    """({file name: text}, [build command]) of the README's sample kernel: its files and the
    commands that build kernel.elf (the packing and checking lines are this test's own)."""
    text = Path(readme).read_text()
    section = text[text.index(RECIPE_HEADING):]
    section = section[:section.find("\n## ", 1)]
    files, build = {}, []
    blocks = README_CHECK["code_blocks"](section)
    for intro, lines in blocks:
        named = re.search(r"`([\w.-]+)`:$", intro.strip())
        body = "\n".join(lines).rstrip() + "\n"
        if named:
            files[named.group(1)] = body
        elif "-o kernel.elf" in body:
            joined = body.replace("\\\n", " ")
            build = [c for c in joined.split("\n") if c.strip() and "orvex-pack" not in c and "orvex-check" not in c]
    if "kernel.cpp" not in files or GREETING not in files["kernel.cpp"] or not build:
        raise SystemExit(f"pack_variants: {readme} no longer shows the sample kernel's files and build lines")
    return files, build


def build_readme_variant(files, build, extra, folder, orvex):
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        if name == "kernel.cpp":
            text = text.replace(GREETING, LONGER_GREETING[:len(GREETING) + extra], 1)
        (folder / name).write_text(text)
    for command in build:
        done = subprocess.run(["bash", "-e", "-c", command], cwd=folder, capture_output=True, text=True,
                              env=dict(os.environ, ORVEX=str(orvex)))
        if done.returncode:
            return None, f"building it failed: {command}\n{done.stdout}{done.stderr}"
    return folder / "kernel.elf", None


def pack_and_check(tools, kernel, image):
    """None when the kernel was packed and its image passed the check, else what went wrong."""
    env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
    done = subprocess.run([tools.pack, "--kernel", str(kernel), "--output", str(image), "--builder", "test@variants"],
                          capture_output=True, text=True, env=env)
    if done.returncode:
        return f"orvex-pack exit status {done.returncode}: {done.stderr.strip()}"
    done = subprocess.run([tools.check, str(image)], capture_output=True, text=True)
    if done.returncode:
        return f"orvex-check exit status {done.returncode}: {(done.stdout + done.stderr).strip()}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pack", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--work", required=True, help="a folder for the variants (emptied first)")
    parser.add_argument("--probe")
    parser.add_argument("--probe-count", type=int, default=300)
    parser.add_argument("--readme")
    parser.add_argument("--orvex", help="the checkout's top folder, $ORVEX in the README")
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 8))
    tools = parser.parse_args()
    work = Path(tools.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)

    def probe_job(index):
        kernel = work / f"probe_{index}.elf"
        kernel.write_bytes(probe_variant(probe, index))
        failure = pack_and_check(tools, kernel, work / f"probe_{index}.img")
        return f"probe variant {index}", failure

    def readme_job(extra):
        kernel, failure = build_readme_variant(files, build, extra, work / f"readme_{extra}", tools.orvex)
        if kernel:
            failure = pack_and_check(tools, kernel, kernel.with_suffix(".img"))
        return f"readme kernel, greeting {extra} characters longer", failure

    families = []
    if tools.probe:
        probe = Path(tools.probe).read_bytes()
        families.append(("probe", probe_job, range(tools.probe_count)))
    if tools.readme:
        files, build = readme_recipe(tools.readme)
        families.append(("readme", readme_job, range(GREETING_LENGTHS)))
    if not families:
        parser.error("name --probe, --readme or both")

    failed = False
    with concurrent.futures.ThreadPoolExecutor(tools.jobs) as pool:
        for family, job, indices in families:
            results = list(pool.map(job, indices))
            failures = [(name, failure) for name, failure in results if failure]
            print(f"pack_variants: {family}: {len(results) - len(failures)} of {len(results)} variants packed "
                  f"and checked, {len(failures)} failed")
            for name, failure in failures[:10]:
                print(f"  {name}: " + failure.replace("\n", "; "))
            failed = failed or bool(failures)
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
