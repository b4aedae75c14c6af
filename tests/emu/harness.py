#!/usr/bin/env python3
"""Emulator harness: boots the Orvex image in QEMU (TCG) on its three roads and reads back what
the probe kernel reports. Python 3 standard library only.

Commands
    harness.py list SCENARIO_FILE            names of the scenarios a file defines, one a line,
                                             each followed by its needs ("name need need ...")
    harness.py run --build DIR SCENARIO_FILE NAME [--keep]
                                             runs one scenario; exit status 0 when it passes
    harness.py boot --build DIR [--road bios|32bit|uefi] [--large] [--cmdline TEXT]
                                             boots the image once, echoing the serial log
                                             (what scripts/run does)
    tests/emu/CMakeLists.txt registers every scenario of tests/emu/scenarios/*.py as its own
    ctest test (label "emu"), so `ctest -L emu -j8` runs them in parallel.

Writing scenarios (tests/emu/scenarios/<owner>.py)
    from harness import scenario, expect, expect_equal, boot_32bit, boot_bios, boot_uefi

    @scenario("boot32_at_1mib")
    def _(ctx):
        run = boot_32bit(ctx, ctx.image, place=0x100000, align=0x200000, cmdline="quiet")
        expect_equal(run.report.hex("ebp"), 0x1000000, "output address in EBP")

    needs: what the machine may lack, for a scenario that uses it: "ovmf" (the IA-32 firmware,
    /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd and OVMF32_VARS_4M.fd), "signing" (openssl, sbsign
    and sbverify, and so the build's throw-away signing key); @scenario("name", needs=["ovmf"]).
    A scenario is registered only when the machine has what it needs. The images, the probe
    kernels and the 32-bit test loader are built with every build and need no declaring. A
    scenario fails by raising (expect/expect_equal raise ScenarioFailure); on failure the run's
    folder (serial log, screen, command line) is kept and its path printed.

    ctx.build, ctx.image, ctx.large_image, ctx.loader, ctx.probe, ctx.large_probe,
    ctx.bss_segment_probe (the small probe with its .bss in a loadable segment of its own, which
    holds no file bytes), ctx.setup_elf: paths; elf_symbol(path, name) is the value of a symbol of an ELF32 file
    ctx.folder: the scenario's own temporary folder; ctx.copy_image(path, name) copies a file
    there (to damage a copy, say) and returns the new path.
    pack_kernel(ctx, kernel, name): packs a kernel (a path, or the bytes of an ELF file) with the
    build's orvex-pack into ctx.folder/NAME.img and returns the image's path; a refusal fails
    the scenario with orvex-pack's message.
    early_end_images(ctx, image): copies whose compressed kernel ends early, [(label, path)] for
    "half" and "last_bytes_missing" (headers and sizes unchanged).

Booting (each returns a Run; every run is bounded by `timeout` seconds and runs in ctx.folder)
    boot_32bit(ctx, image, place=0x100000, align=None, unpack=None, cmdline=None, initrd=None,
               stale=0, junk=False, rsdp=None, feature=None, columns=80, rows=25,
               until_screen=None, timeout=120, memory="256M")
        The 32-bit road: the test loader (multiboot, tests/loader32/) with the image as its
        module. cmdline None hands over no command line (command_line_address 0). align/unpack
        None keep the image's own load_alignment/unpack_area_size. round_place=True makes the
        loader place the 32-bit part at place rounded up to the image's own load_alignment (its
        header's, whatever align says), as a 32-bit boot loader does. junk fills every byte the
        stale-field clean-up clears with 0xA5 and the loader-only kept areas with 0x5A.
    boot_bios(ctx, image, cmdline=None, initrd=None, keys=(), until_screen=None,
              until_serial=None, timeout=120, memory="256M", extra_args=())
        The BIOS road: QEMU's own boot-protocol loader (-kernel/-append/-initrd) on SeaBIOS.
    boot_uefi(ctx, image, load_options="", files=None, keys=(), until_screen=None,
              until_serial="orvex-nsh-done", timeout=240, memory="256M", extra_args=(), nsh=None)
        The UEFI road: OVMF IA-32 (secure-boot capable build, SMM, a fresh copy of its variable
        store), a FAT folder holding the image as orvex.efi plus `files` ({name: bytes}), and a
        startup.nsh running "fs0:" and "orvex.efi LOAD_OPTIONS" (or the text `nsh`), then printing
        "orvex-nsh-done", which ends the run when the image returned to the shell. Firmware and
        shell messages arrive on the serial log (run.console_text() strips their escapes).
    keys: a sequence of (trigger, [qcode, ...]): trigger is a text awaited in the serial log, or
        a number of seconds after start; the keys go to the PS/2 keyboard (QMP send-key, QEMU
        qcode names such as "ret", "esc", "1", "a", "spc", "down").
    stop_at: (run_qemu) a linear address: QEMU starts halted under its gdb stub, the harness
        sets a breakpoint there and lets the machine run; the first time the processor gets
        there it records the registers in run.stopped (None when it never got there), removes
        the breakpoint and lets the machine go on
    until_screen: a text; the harness reads the VGA text screen (pmemsave of 0xB8000) five times
        a second and stops the machine once the text appears there (for halts the kernel never
        sees: "-- System halted"). until_serial: a text that ends the run once it is in the
        serial log. Otherwise the run ends when QEMU exits (the probe ends it through
        isa-debug-exit) or at the time bound.

Run
    run.serial      the whole serial log (str, CR removed)
    run.report      Report of the probe kernel, or None when it never reported
    run.loader_block  (32-bit road) the 4096 bytes of the block as the test loader handed them over
    run.screen      VGA text rows (list of 25 str) read at the end when until_screen was given
    run.stopped     with stop_at: {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip",
                    "eflags", "cs", "ss", "ds", "es", "fs", "gs": int} at the breakpoint
    run.status      QEMU exit status (33: the probe passed its own checks, 35: it failed; 37: the
                    test loader refused the image), None when the harness stopped the machine
    run.timed_out   True when the time bound ended the run
    run.seconds     wall time from QEMU start to the end of the report (or of the run)
    run.screen_text() the screen rows joined by newlines; run.console_text() the serial log
                    without terminal control sequences
    expect_probe_passed(run) checks status 33, a full report and probe_result=pass

Image layout
    ImageLayout(path): what a scenario needs to know of an image, read from its headers:
        size, part32_offset, stored, memory (the 32-bit part in memory, zeroed data included),
        zeroed, load_alignment, unpack_area_size, packed_kernel_offset, packed_kernel_length;
        output(place, alignment) the output address the entry stage computes;
        copy_overlaps_source(place, alignment); copy_gdt(output, unpack_area_size=None) the
        address of the entry stage's descriptor table in its copy at the top of the working area

Report (the probe kernel's key=value lines between "probe=begin" and "probe=end")
    report["key"] the text; report.hex("key") / report.number("key") as int; "key" in report
    Registers at entry: eax ebx ecx edx esi edi ebp esp eflags cs ds es fs gs ss cr0 (hex),
        if df pg (0/1), entry_address (where the probe's entry runs), kernel_start (where its
        first segment runs, i.e. the output address).
    Machine state at entry (hex): tr ldtr (selectors), gdtr_base gdtr_limit idtr_base
        idtr_limit, pic_master_mask pic_slave_mask (the 8259s' masks, ports 0x21 and 0xA1).
    Relocations: relocation_words (words checked), relocation_failures (0 = all right);
        when nonzero relocation_first_bad, relocation_first_bad_word, relocation_first_bad_expected.
    boot_params (address of the block = ESI)
    Display: cursor_col cursor_row current_bios_mode text_columns text_rows display_type
        x_resolution y_resolution bits_per_pixel frame_base frame_base_high frame_flags
        bytes_per_line
    Memory: memory_kib_88h memory_kib_e801h e820_count, e820.N=BASE:LENGTH:TYPE
        (report.e820() gives [(base, length, type)])
    command_line_address command_line_address_high command_line (escaped: \\xNN, \\\\)
        (report.command_line() unescapes it)
    initrd_address initrd_length (64-bit, high halves included), initrd_fnv1a (FNV-1a 32 of
        the initrd bytes; harness.fnv1a(data) computes the same)
    loader_id handoff_flags keyboard_flags boot_signing_status stale_fields_marker feature_flags
        requested_screen_mode load_alignment unpack_area_size part32_stack_word
    rsdp_location (64-bit), rsdp_signature (the 8 bytes it points at, escaped)
    fw_kind_tag (4 bytes, escaped) fw_system_table fw_descriptor_size fw_descriptor_version
        fw_memory_map fw_memory_map_size fw_system_table_high fw_memory_map_high
    chain_head_address (64-bit), chain.N=ADDRESS:KIND:LENGTH:BODYHEX (body up to 256 bytes);
        report.chain() gives [(address, kind, length, body bytes)]
    efi_table.N=GUID:ADDRESS:HEX: the UEFI configuration tables through fw_system_table (GUID
        bytes as stored, the table's first 64 bytes); report.efi_tables() gives
        [(guid bytes, address, first bytes)]; tpm_log_copy=HEX, seed_record=HEX and
        memory_map_snapshot=HEX: those three records whole (up to 64 KiB)
    pci.B.D.F=VENDOR:DEVICE:CLASS:COMMAND (hex): the PCI functions of buses 0-3 as the kernel
        finds them (CLASS: base class and sub-class word)
    bp.OOO=HEX: the whole 4096-byte block, 32 bytes a line; report.block is its bytes and
        report.u8/u16/u32/u64(offset) read it
    vga.ROW=TEXT: non-empty rows of the text screen as the kernel found it (report.vga()
        gives {row: text})
    probe_result=pass|fail (the probe's own checks: the relocations)
"""
import argparse
import json
import lzma
import os
import re
import runpy
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
QEMU = "qemu-system-i386"
OVMF_CODE = Path("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF32_VARS_4M.fd")
EXIT_PROBE_PASS, EXIT_PROBE_FAIL, EXIT_LOADER_REFUSED = 33, 35, 37
SCREEN_ADDRESS, SCREEN_COLUMNS, SCREEN_ROWS = 0xB8000, 80, 25
NSH_DONE = "orvex-nsh-done"  # startup.nsh prints it when the image returned to the shell
ANSI_SEQUENCE = re.compile(r"\x1b(\[[0-9;?]*[A-Za-z]|[()=>][0-9A-Za-z]?)")


class ScenarioFailure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise ScenarioFailure(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        numbers = lambda v: isinstance(v, int) or (isinstance(v, tuple) and all(isinstance(i, int) for i in v))
        hexed = lambda v: hex(v) if isinstance(v, int) else f"({', '.join(hex(i) for i in v)})"
        show = hexed if numbers(actual) and numbers(expected) else repr
        raise ScenarioFailure(f"{what}: got {show(actual)}, expected {show(expected)}")


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def unescape(text):
    out, i = bytearray(), 0
    while i < len(text):
        if text[i] == "\\" and text[i + 1:i + 2] == "\\":
            out.append(0x5C)
            i += 2
        elif text[i] == "\\" and text[i + 1:i + 2] == "x":
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode("latin-1")
            i += 1
    return bytes(out)


LINK_BASE = 0x1000000


class ImageLayout:
    """What the scenarios need to know of an image, read from its headers."""

    def __init__(self, path):
        data = path.read_bytes()
        u16 = lambda offset: struct.unpack_from("<H", data, offset)[0]
        u32 = lambda offset: struct.unpack_from("<I", data, offset)[0]
        self.size = len(data)
        self.part32_offset = (data[0x1F1] + 1) * 512
        self.stored = self.size - self.part32_offset
        self.load_alignment = u32(0x230)
        self.unpack_area_size = u32(0x260)
        self.packed_kernel_offset = u32(0x248)
        self.packed_kernel_length = u32(0x24C)
        pe = u32(0x3C)
        size_of_image = u32(pe + 24 + 56)
        # The PE image maps the 32-bit part at the same offset as in the file, zeroed data included.
        self.memory = size_of_image - self.part32_offset
        self.zeroed = self.memory - self.stored
        # The entry stage's descriptor table opens the ".data" section.
        sections = pe + 24 + u16(pe + 20)
        self.gdt_offset = next(u32(at + 12) for at in range(sections, sections + 40 * u16(pe + 6), 40)
                               if data[at:at + 8].rstrip(b"\0") == b".data") - self.part32_offset

    def output(self, place, alignment):
        mask = (alignment - 1) & 0xFFFFFFFF
        return max((place + mask) & ~mask & 0xFFFFFFFF, LINK_BASE)

    def copy_overlaps_source(self, place, alignment):
        end = self.output(place, alignment) + self.unpack_area_size
        return place + self.stored > end - self.memory

    def copy_gdt(self, output, unpack_area_size=None):
        return output + (unpack_area_size or self.unpack_area_size) - self.memory + self.gdt_offset


class Report(dict):
    """The probe kernel's report: the key=value lines of one "probe=begin" .. "probe=end"."""

    def __init__(self, lines):
        super().__init__()
        for line in lines:
            key, sep, value = line.partition("=")
            if sep:
                self[key] = value
        dump = bytearray()
        for offset in range(0, 4096, 32):
            dump += bytes.fromhex(self.get(f"bp.{offset:03x}", "00" * 32))
        self.block = bytes(dump)
        self.complete = "probe_result" in self

    def hex(self, key):
        return int(self[key], 16)

    def number(self, key):
        return int(self[key], 0)

    def u8(self, offset):
        return self.block[offset]

    def u16(self, offset):
        return struct.unpack_from("<H", self.block, offset)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.block, offset)[0]

    def u64(self, offset):
        return struct.unpack_from("<Q", self.block, offset)[0]

    def command_line(self):
        return unescape(self["command_line"]) if "command_line" in self else None

    def e820(self):
        out = []
        for i in range(self.number("e820_count")):
            base, length, kind = self[f"e820.{i}"].split(":")
            out.append((int(base, 16), int(length, 16), int(kind)))
        return out

    def chain(self):
        out, i = [], 0
        while f"chain.{i}" in self:
            address, kind, length, body = self[f"chain.{i}"].split(":")
            out.append((int(address, 16), int(kind), int(length), bytes.fromhex(body)))
            i += 1
        return out

    def efi_tables(self):
        out, i = [], 0
        while f"efi_table.{i}" in self:
            guid, address, head = self[f"efi_table.{i}"].split(":")
            out.append((bytes.fromhex(guid), int(address, 16), bytes.fromhex(head)))
            i += 1
        return out

    def vga(self):
        return {int(k[4:]): unescape(v).decode("latin-1") for k, v in self.items() if k.startswith("vga.")}


def parse_report(serial):
    """The last complete report in a serial log, or the last partial one, or None."""
    lines = serial.splitlines()
    starts = [i for i, line in enumerate(lines) if line.strip() == "probe=begin"]
    if not starts:
        return None
    begin = starts[-1]
    end = next((i for i in range(begin, len(lines)) if lines[i].strip() == "probe=end"), len(lines))
    return Report(line.rstrip("\r") for line in lines[begin + 1:end])


def parse_loader_block(serial):
    """The block as the 32-bit test loader handed it over ("loader.bp.OOO=" lines), or None."""
    rows = dict(re.findall(r"^loader\.bp\.([0-9a-f]{3})=([0-9a-f]{64})$", serial, re.M))
    if len(rows) != 128:
        return None
    return b"".join(bytes.fromhex(rows[f"{offset:03x}"]) for offset in range(0, 4096, 32))


class Run:
    def __init__(self):
        self.serial = ""
        self.report = None
        self.loader_block = None
        self.qemu_output = ""
        self.screen = None
        self.stopped = None
        self.status = None
        self.timed_out = False
        self.seconds = None

    def screen_text(self):
        return "\n".join(self.screen or [])

    def console_text(self):
        """The serial log without the firmware's terminal control sequences."""
        return ANSI_SEQUENCE.sub("", self.serial)


def expect_probe_passed(run):
    expect(not run.timed_out, "the run hit its time bound")
    expect(run.report is not None and run.report.complete,
           "the probe kernel did not report (see the serial log)")
    expect_equal(run.report["probe_result"], "pass", "the probe's own checks")
    expect_equal(run.status, EXIT_PROBE_PASS, "QEMU exit status")


class Monitor:
    """A QMP connection to one QEMU."""

    def __init__(self, path, deadline, process):
        self.sock = _connect_unix(path, deadline, process)
        self.sock.settimeout(10)
        self.buffer = b""
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while True:
            line, sep, rest = self.buffer.partition(b"\n")
            if sep:
                self.buffer = rest
                message = json.loads(line)
                if "event" in message:
                    continue
                return message
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QEMU monitor closed")
            self.buffer += chunk

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        answer = self._read()
        if "error" in answer:
            raise ScenarioFailure(f"QEMU monitor {name}: {answer['error']}")
        return answer.get("return")

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _connect_unix(path, deadline, process):
    while time.monotonic() < deadline and process.poll() is None:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return s
        except OSError:
            s.close()
            time.sleep(0.05)
    raise ConnectionError(f"could not reach {path}")


class GdbStub:
    """Just enough of the gdb remote protocol to stop QEMU once at an address and read the
    registers there."""

    REGISTERS = ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi", "eip", "eflags",
                 "cs", "ss", "ds", "es", "fs", "gs")

    def __init__(self, path, deadline, process):
        self.sock = _connect_unix(path, deadline, process)
        self.buffer = b""

    def send(self, body):
        self.sock.sendall(b"$%s#%02x" % (body.encode(), sum(body.encode()) & 0xFF))

    def receive(self, deadline):
        while True:
            start = self.buffer.find(b"$")
            end = self.buffer.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.buffer) >= end + 3:
                body, self.buffer = self.buffer[start + 1:end], self.buffer[end + 3:]
                self.sock.sendall(b"+")
                return body.decode("latin-1")
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("QEMU's gdb stub closed")
            self.buffer += chunk

    def command(self, body, deadline):
        self.send(body)
        return self.receive(deadline)

    def stop_once_at(self, address, deadline):
        """Runs the machine to address; returns the registers there."""
        place = f"{address:x},1"
        expect(self.command(f"Z0,{place}", deadline) == "OK", "the gdb stub refused the breakpoint")
        self.send("c")
        stop = self.receive(deadline)
        expect(stop[:1] in ("T", "S"), f"the gdb stub answered {stop!r} to continue")
        values = self.command("g", deadline)
        registers = {name: struct.unpack("<I", bytes.fromhex(values[8 * i:8 * i + 8]))[0]
                     for i, name in enumerate(self.REGISTERS)}
        self.command(f"z0,{place}", deadline)
        self.command("D", deadline)  # detaching lets the machine run on
        return registers

    def close(self):
        self.sock.close()


def elf_symbol(path, name):
    """The value of the symbol name in the ELF32 file at path."""
    data = Path(path).read_bytes()
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<10I", data, shoff + i * shentsize) for i in range(shnum)]
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_offset, value = struct.unpack_from("<II", data, at)
            end = data.index(b"\0", strings + name_offset)
            if data[strings + name_offset:end] == name.encode():
                return value
    raise ScenarioFailure(f"{path} has no symbol {name}")


def read_screen(monitor, folder):
    path = folder / "screen.bin"
    monitor.command("pmemsave", val=SCREEN_ADDRESS, size=SCREEN_COLUMNS * SCREEN_ROWS * 2, filename=str(path))
    cells = path.read_bytes()
    return [cells[r * 160:(r + 1) * 160:2].decode("latin-1").rstrip(" \0") for r in range(SCREEN_ROWS)]


def run_qemu(ctx, args, timeout, keys=(), until_screen=None, until_serial=None, stop_at=None, name="qemu"):
    """Runs one QEMU in ctx.folder with serial, monitor and the exit device; returns a Run."""
    folder = ctx.folder
    serial_path = folder / f"{name}.serial.log"
    qmp_path = folder / f"{name}.qmp"
    gdb_path = folder / f"{name}.gdb"
    command = [QEMU, "-accel", "tcg", "-display", "none", "-no-reboot", "-nic", "none",
               "-serial", f"file:{serial_path}", "-qmp", f"unix:{qmp_path},server=on,wait=off",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", *args]
    if stop_at is not None:
        command += ["-S", "-gdb", f"unix:{gdb_path},server=on,wait=off"]
    (folder / f"{name}.command").write_text(" ".join(command) + "\n")
    run = Run()
    start = time.monotonic()
    deadline = start + timeout
    with open(folder / f"{name}.stdout", "w") as qemu_output:
        try:
            process = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                       stdout=qemu_output, stderr=subprocess.STDOUT)
        except OSError as error:  # not installed, or not a program
            raise ScenarioFailure(f"cannot start {QEMU}: {error.strerror}") from None
    monitor = None
    pending = list(keys)
    report_end = None
    shown = 0
    try:
        monitor = Monitor(qmp_path, deadline, process)
        if stop_at is not None:
            gdb = GdbStub(gdb_path, deadline, process)
            try:
                run.stopped = gdb.stop_once_at(stop_at, deadline)
            except socket.timeout:
                run.timed_out = True
            finally:
                gdb.close()
        last_screen_poll = 0.0
        while True:
            if process.poll() is not None:
                break
            now = time.monotonic()
            if now >= deadline:
                run.timed_out = True
                break
            serial = _read_text(serial_path)
            if ctx.stream and len(serial) > shown:
                sys.stdout.write(serial[shown:].replace("\r", ""))
                sys.stdout.flush()
                shown = len(serial)
            if report_end is None and "probe=end" in serial:
                report_end = now
            if until_serial and until_serial in serial:
                break
            while pending and _triggered(pending[0][0], serial, now - start):
                for key in pending.pop(0)[1]:
                    monitor.command("send-key", keys=[{"type": "qcode", "data": key}])
                    time.sleep(0.05)
            if until_screen and now - last_screen_poll >= 0.2:
                last_screen_poll = now
                screen = read_screen(monitor, folder)
                if until_screen in "\n".join(screen):
                    run.screen = screen
                    break
            time.sleep(0.05)
        if ctx.stream:
            sys.stdout.write(_read_text(serial_path)[shown:].replace("\r", ""))
        if process.poll() is None and until_screen and run.screen is None:
            try:
                run.screen = read_screen(monitor, folder)
            except (ScenarioFailure, OSError, ConnectionError):
                pass
    except (ConnectionError, OSError):
        # QEMU went away while we talked to it, or its monitor never answered before the time
        # bound. Going away, it closes its sockets a moment before it exits: it is waited for (up
        # to the bound), so that its exit status is read, not taken for a machine the harness ended.
        try:
            process.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        run.timed_out = process.poll() is None and time.monotonic() >= deadline
    finally:
        end = time.monotonic()
        if monitor:
            monitor.close()
        stopped = process.poll() is None  # the harness ends it: time bound or screen text seen
        if stopped:
            process.kill()
        process.wait()
    run.status = None if stopped else process.returncode
    run.serial = _read_text(serial_path).replace("\r", "")
    run.qemu_output = _read_text(folder / f"{name}.stdout")
    if report_end is None and "probe=end" in run.serial:
        report_end = end
    run.seconds = (report_end or end) - start
    run.report = parse_report(run.serial)
    run.loader_block = parse_loader_block(run.serial)
    if run.screen is not None:
        (folder / f"{name}.screen.txt").write_text(run.screen_text() + "\n")
    ctx.note(f"{name}: {run.seconds:.2f} s, status {run.status}"
             f"{', timed out' if run.timed_out else ''}, serial log {serial_path}")
    ctx.runs.append(run)
    return run


def _read_text(path):
    try:
        return path.read_bytes().decode("latin-1")
    except FileNotFoundError:
        return ""


def _triggered(trigger, serial, elapsed):
    if isinstance(trigger, (int, float)):
        return elapsed >= trigger
    return trigger in serial


def boot_32bit(ctx, image, place=0x100000, align=None, unpack=None, cmdline=None, initrd=None,
               stale=0, junk=False, rsdp=None, feature=None, columns=80, rows=25, loader_id=None,
               until_screen=None, until_serial=None, timeout=120, memory="256M", name="boot32",
               round_place=False):
    words = [f"place={place:#x}"] + (["round=1"] if round_place else [])
    for key, value in (("align", align), ("unpack", unpack), ("rsdp", rsdp), ("feature", feature),
                       ("loader_id", loader_id)):
        if value is not None:
            words.append(f"{key}={value:#x}")
    words += [f"stale={stale:#x}", f"junk={int(bool(junk))}", f"columns={columns}", f"rows={rows}"]
    if cmdline is not None:
        words += ["--", cmdline]
    modules = [str(image)]
    if initrd is not None:
        modules.append(str(_as_file(ctx, initrd, "initrd.bin")))
    for m in modules:
        expect("," not in m and " " not in m, f"module path {m} must not hold a comma or a space")
    return run_qemu(ctx, ["-m", memory, "-kernel", str(ctx.loader), "-append", " ".join(words),
                          "-initrd", ",".join(modules)],
                    timeout, until_screen=until_screen, until_serial=until_serial, name=name)


def boot_bios(ctx, image, cmdline=None, initrd=None, keys=(), until_screen=None, until_serial=None,
              timeout=120, memory="256M", extra_args=(), name="bios"):
    args = ["-m", memory, "-kernel", str(image)]
    if cmdline is not None:
        args += ["-append", cmdline]
    if initrd is not None:
        args += ["-initrd", str(_as_file(ctx, initrd, "initrd.bin"))]
    return run_qemu(ctx, args + list(extra_args), timeout, keys=keys, until_screen=until_screen,
                    until_serial=until_serial, name=name)


def boot_uefi(ctx, image, load_options="", files=None, keys=(), until_screen=None,
              until_serial=NSH_DONE, timeout=240, memory="256M", extra_args=(), nsh=None, name="uefi"):
    expect(OVMF_CODE.exists() and OVMF_VARS.exists(), "OVMF IA-32 firmware is not installed")
    fat = ctx.folder / f"{name}.fat"
    fat.mkdir(exist_ok=True)
    if image is not None:
        shutil.copyfile(image, fat / "orvex.efi")
    for file_name, data in (files or {}).items():
        (fat / file_name).parent.mkdir(parents=True, exist_ok=True)
        (fat / file_name).write_bytes(data)
    line = nsh if nsh is not None else f"orvex.efi {load_options}".rstrip()
    (fat / "startup.nsh").write_text(f"@echo -off\r\nfs0:\r\n{line}\r\necho {NSH_DONE}\r\n")
    variables = ctx.folder / f"{name}.vars.fd"
    shutil.copyfile(OVMF_VARS, variables)
    # The shell waits five seconds before running startup.nsh unless a key other than Esc is pressed.
    keys = [("startup.nsh", ["spc"])] + list(keys)
    args = ["-m", memory, "-machine", "q35,smm=on",
            "-global", "driver=cfi.pflash01,property=secure,value=on",
            "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={OVMF_CODE}",
            "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
            "-drive", f"format=raw,file=fat:rw:{fat}"]
    return run_qemu(ctx, args + list(extra_args), timeout, keys=keys, until_screen=until_screen,
                    until_serial=until_serial, name=name)


def pack_kernel(ctx, kernel, name):
    kernel = _as_file(ctx, kernel, f"{name}.elf")
    image = ctx.folder / f"{name}.img"
    done = subprocess.run([str(ctx.build / "tools/orvex-pack"), "--kernel", str(kernel), "--output", str(image),
                           "--builder", "orvex@emu"], capture_output=True, text=True,
                          env=dict(os.environ, SOURCE_DATE_EPOCH="1700000000"))
    expect(done.returncode == 0, f"orvex-pack refused {kernel} (exit status {done.returncode}): "
                                 f"{done.stderr.strip()}")
    return image


def early_end_images(ctx, image):
    """Copies of the image whose compressed kernel ends early: the kernel's first half, and all of
    it but its last few bytes, compressed again with the image's settings (size unknown, so the
    end marker ends the stream) and padded with zeros to the stored length. Headers, build sizes
    and the kernel's size trailer stay as they were. Returns [(label, path)]."""
    layout = ImageLayout(Path(image))
    data = bytearray(Path(image).read_bytes())
    start = layout.part32_offset + layout.packed_kernel_offset
    length = layout.packed_kernel_length - 4  # without the size trailer
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE)
    kernel = decoder.decompress(bytes(data[start:start + length]))
    expect(decoder.eof, f"{image}: its compressed kernel does not decode")
    filters = [{"id": lzma.FILTER_LZMA1, "preset": 9, "dict_size": 64 << 20, "lc": 3, "lp": 0, "pb": 2}]
    streams = {"half": lzma.compress(kernel[:len(kernel) // 2], format=lzma.FORMAT_ALONE, filters=filters)}
    # A byte less data can code a byte longer than the stored stream: the fewest missing bytes
    # whose stream still fits.
    for missing in range(1, 65):
        stream = lzma.compress(kernel[:-missing], format=lzma.FORMAT_ALONE, filters=filters)
        if len(stream) <= length:
            streams["last_bytes_missing"] = stream
            break
    expect(len(streams) == 2, f"{image}: no shorter stream near the end fits the stored one")
    images = []
    for label, stream in streams.items():
        copy = bytearray(data)
        copy[start:start + length] = stream + bytes(length - len(stream))
        path = ctx.folder / f"early_end_{label}.img"
        path.write_bytes(bytes(copy))
        images.append((label, path))
    return images


def _as_file(ctx, data_or_path, file_name):
    if isinstance(data_or_path, (bytes, bytearray)):
        path = ctx.folder / file_name
        path.write_bytes(data_or_path)
        return path
    return Path(data_or_path)


# --- scenarios ---------------------------------------------------------------------------------

_SCENARIOS = {}


def scenario(name, needs=()):
    def register(function):
        _SCENARIOS[name] = (function, tuple(needs))
        return function
    return register


class Context:
    def __init__(self, build, folder):
        self.build = Path(build).resolve()
        self.folder = Path(folder)
        self.image = self.build / "orvex.img"
        self.large_image = self.build / "orvex_large.img"
        self.loader = self.build / "tests/loader32/loader32.elf"
        self.probe = self.build / "tests/probe_kernel/probe_kernel.elf"
        self.large_probe = self.build / "tests/probe_kernel/probe_kernel_large.elf"
        self.bss_segment_probe = self.build / "tests/probe_kernel/probe_kernel_bss_segment.elf"
        self.setup_elf = self.build / "setup16/setup16.elf"
        self.runs = []
        self.stream = False  # echo the serial log while the machine runs

    def note(self, text):
        print(f"harness: {text}", flush=True)

    def copy_image(self, path, name):
        target = self.folder / name
        shutil.copyfile(path, target)
        return target


def load_scenarios(path):
    _SCENARIOS.clear()
    sys.path.insert(0, str(HERE))
    sys.modules.setdefault("harness", sys.modules[__name__])
    runpy.run_path(str(path), run_name=f"scenarios_{Path(path).stem}")
    return dict(_SCENARIOS)


def boot_once(args):
    folder = Path(tempfile.mkdtemp(prefix="orvex-run-"))
    ctx = Context(args.build, folder)
    ctx.stream = True
    image = ctx.large_image if args.large else ctx.image
    if not image.exists():
        print(f"harness: {image} is missing: build it first", file=sys.stderr)
        return 2
    try:
        if args.road == "32bit":
            run = boot_32bit(ctx, image, cmdline=args.cmdline, timeout=args.timeout)
        elif args.road == "bios":
            run = boot_bios(ctx, image, cmdline=args.cmdline, timeout=args.timeout)
        else:
            run = boot_uefi(ctx, image, load_options=args.cmdline, timeout=args.timeout)
    except ScenarioFailure as error:
        print(f"harness: {error}", file=sys.stderr)
        print(f"\nharness: {args.road} road: the probe kernel did not report success; files in {folder}")
        return 1
    passed = run.status == EXIT_PROBE_PASS
    if not passed and run.status is not None and run.report is None and run.qemu_output.strip():
        # QEMU itself gave up (a missing firmware file, a broken install): its own words say why.
        print(f"\nharness: QEMU ended with exit status {run.status} before the probe kernel reported; "
              f"it said:\n{run.qemu_output.rstrip()}")
    verdict = "the probe kernel ran and passed its checks" if passed else "the probe kernel did not report success"
    print(f"\nharness: {args.road} road: {verdict}; boot time {run.seconds:.2f} s; files in {folder}")
    return 0 if passed else 1


def main():
    parser = argparse.ArgumentParser(
        description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog="The scenario API and the probe's report keys: the top comment of this file.")
    sub = parser.add_subparsers(dest="command", required=True)
    listing = sub.add_parser("list", help="name the scenarios of a file, each with its needs",
                             description="Prints one line a scenario: its name, then its needs.")
    listing.add_argument("file", help="a scenario file (tests/emu/scenarios/OWNER.py)")
    runner = sub.add_parser("run", help="run one scenario; exit status 0 when it passes",
                            description="Runs one scenario in a folder of its own; exit status 0 "
                                        "when it passes, 1 when it fails (the folder is kept), 2 "
                                        "when the file has no such scenario.")
    runner.add_argument("--build", required=True, help="the build folder (images, probe kernels, loader)")
    runner.add_argument("--keep", action="store_true", help="keep the run folder after a pass")
    runner.add_argument("file", help="a scenario file (tests/emu/scenarios/OWNER.py)")
    runner.add_argument("name", help="the scenario's name, as list prints it")
    booter = sub.add_parser("boot", help="boot the image once, showing the serial log")
    booter.add_argument("--build", required=True, help="the build folder")
    booter.add_argument("--road", choices=("bios", "32bit", "uefi"), default="bios")
    booter.add_argument("--large", action="store_true", help="the image of the large probe kernel")
    booter.add_argument("--cmdline", default="", help="kernel command line (UEFI: load options)")
    booter.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    if args.command == "boot":
        return boot_once(args)

    scenarios = load_scenarios(args.file)
    if args.command == "list":
        for name, (_, needs) in scenarios.items():
            print(" ".join([name, *needs]))
        return 0
    if args.name not in scenarios:
        print(f"harness: no scenario {args.name} in {args.file}", file=sys.stderr)
        return 2
    function, _ = scenarios[args.name]
    # Short enough that the monitor's socket path stays within the 108 bytes a socket name has.
    folder = Path(tempfile.mkdtemp(prefix=f"orvex-{args.name[:40]}-"))
    ctx = Context(args.build, folder)
    start = time.monotonic()
    try:
        function(ctx)
    except Exception as error:  # a failing scenario of any kind: report it and keep the evidence
        if not isinstance(error, ScenarioFailure):
            traceback.print_exc()
        print(f"harness: {args.name} FAILED: {error}")
        for run in ctx.runs[-1:]:
            if run.qemu_output.strip():
                print("harness: QEMU said:\n" + run.qemu_output.strip())
            print("harness: last serial log lines:")
            print("\n".join(run.serial.splitlines()[-40:]))
            if run.screen:
                print("harness: screen:\n" + run.screen_text())
        print(f"harness: evidence kept in {folder}")
        return 1
    boot_times = ", ".join(f"{r.seconds:.2f}" for r in ctx.runs)
    print(f"harness: {args.name} passed in {time.monotonic() - start:.2f} s (boot times: {boot_times} s)")
    if args.keep:
        print(f"harness: run folder {folder}")
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
