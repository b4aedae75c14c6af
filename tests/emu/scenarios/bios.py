"""The BIOS road: QEMU's own boot-protocol loader (-kernel/-append/-initrd) on SeaBIOS enters the
setup program, which hands the 32-bit part a boot_params block it filled from the BIOS; the
probe kernel reports what arrived. Halts of the setup program are read from the VGA text screen
and from the serial mirror."""
import re
import struct

from harness import (ImageLayout, boot_bios, elf_symbol, expect, expect_equal, expect_probe_passed, fnv1a, run_qemu,
                     scenario)

EARLY = "early console in setup code"
CPU_UNFIT = "Unable to boot - please use a kernel appropriate for your CPU."
FEATURES = "This kernel requires the following features not present on the CPU:"
QEMU_LOADER_ID = 0xB0


def with_seabios_log(ctx):
    """QEMU arguments that write SeaBIOS's debug output (its E820 map among it) to a file."""
    path = ctx.folder / "seabios.log"
    return path, ["-chardev", f"file,id=seabios,path={path}", "-device", "isa-debugcon,iobase=0x402,chardev=seabios"]


def seabios_e820(path):
    """The last map SeaBIOS printed before it booted: [(base, length, type)]."""
    text = path.read_text(errors="replace")
    maps = text.split("e820 map has ")
    expect(len(maps) > 1, "SeaBIOS printed no E820 map on its debug port")
    ranges = []
    for start, end, kind in re.findall(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", maps[-1], re.M):
        ranges.append((int(start, 16), int(end, 16) - int(start, 16), int(kind)))
    return ranges


@scenario("bios_handover_and_boot_params")
def _(ctx):
    cmdline = "root=/dev/sda1 console=tty0 odd\\path"
    initrd = bytes((i * 7 + 3) & 0xFF for i in range(50000))
    log, extra = with_seabios_log(ctx)
    run = boot_bios(ctx, ctx.image, cmdline=cmdline, initrd=initrd, extra_args=extra, timeout=120)
    expect_probe_passed(run)
    r = run.report
    # The kernel's entry: the 32-bit stage's hand-over after the setup's.
    expect_equal((r.hex("cs"), r.hex("ds"), r.hex("es"), r.hex("fs"), r.hex("gs"), r.hex("ss")),
                 (0x10, 0x18, 0x18, 0x18, 0x18, 0x18), "selectors")
    expect_equal(r.hex("ebx"), 0, "EBX")
    expect_equal(r.hex("ebp"), r.hex("kernel_start"), "EBP: the output address")
    expect_equal(r.hex("esi"), r.hex("boot_params"), "ESI: the block")
    expect(r.hex("boot_params") < 0x100000, f"the setup's block lies below 1 MiB: {r.hex('boot_params'):#x}")
    expect_equal((r.number("if"), r.number("df"), r.number("pg")), (0, 0, 0), "IF, DF, PG")
    expect(r.hex("cr0") & 1, "protected mode")
    # Left by the setup's switch to protected mode: its task register and empty LDT and IDT, and
    # the interrupt controllers masked but for the cascade; the entry stage then moves the GDT
    # to its copy at the top of the working area.
    expect_equal((r.hex("tr"), r.hex("ldtr")), (0x20, 0), "TR, LDTR")
    expect_equal((r.hex("idtr_base"), r.hex("idtr_limit")), (0, 0), "IDTR")
    expect_equal((r.hex("pic_master_mask"), r.hex("pic_slave_mask")), (0xFB, 0xFF), "8259 masks")
    expect_equal((r.hex("gdtr_base"), r.hex("gdtr_limit")),
                 (ImageLayout(ctx.image).copy_gdt(r.hex("ebp"), r.hex("unpack_area_size")), 0x1F), "GDTR")
    # What the setup gathered.
    expect_equal(r.e820(), seabios_e820(log), "E820 map against SeaBIOS's own")
    expect_equal(r.number("e820_count"), len(r.e820()), "e820_count")
    expect_equal(r.command_line(), cmdline.encode(), "command line")
    expect_equal(r.hex("initrd_length"), len(initrd), "initrd length")
    expect_equal(r.hex("initrd_fnv1a"), fnv1a(initrd), "initrd checksum")
    expect(r.hex("initrd_address") >= 0x100000, f"initrd address {r.hex('initrd_address'):#x}")
    expect_equal(r.hex("loader_id"), QEMU_LOADER_ID, "loader_id as QEMU sets it")
    expect_equal(r.hex("keyboard_flags"), 0, "keyboard shift flags: nothing held")
    expect_equal(r.u32(0x1F1 + 0x214 - 0x1F1), 0x100000, "pm_entry_address in the block's header copy")
    expect_equal(r.block[0x202:0x206], b"HdrS", "the header copied into the block")
    expect_equal((r.number("text_columns"), r.number("text_rows")), (80, 25), "text screen size")
    expect("WARNING: Ancient" not in "\n".join(r.vga().values()), "QEMU's loader grants a heap")


@scenario("bios_memory_sizes_follow_the_machine")
def _(ctx):
    for memory in ("32M", "256M"):
        run = boot_bios(ctx, ctx.image, cmdline="", memory=memory, timeout=120, name=f"bios{memory}")
        expect_probe_passed(run)
        r = run.report
        megabytes = int(memory[:-1])
        # E801h counts the KiB from 1 MiB to the end of the RAM range that starts there.
        top = next(base + length for base, length, kind in r.e820() if kind == 1 and base == 0x100000)
        expect_equal(r.number("memory_kib_e801h"), (top - 0x100000) // 1024, f"E801h with -m {memory}")
        expect(top <= megabytes << 20, f"RAM above 1 MiB ends within -m {memory}")
        expect_equal(r.number("memory_kib_88h"), min(0xFC00, r.number("memory_kib_e801h")),
                     f"88h with -m {memory} (the BIOS caps it below 64 MiB)")


@scenario("bios_serial_console_mirrors_setup_messages")
def _(ctx):
    for option in ("earlyprintk=serial,ttyS0,115200", "console=uart8250,io,0x3f8,115200", None):
        cmdline = f"{option} debug" if option else "debug"
        run = boot_bios(ctx, ctx.image, cmdline=cmdline, timeout=120, name=f"bios{len(cmdline)}")
        expect_probe_passed(run)
        on_screen = any(EARLY in row for row in run.report.vga().values())
        expect(on_screen, f"{cmdline}: the message on the screen")
        on_serial = EARLY in run.serial.split("probe=begin")[0]
        expect_equal(on_serial, option is not None, f"{cmdline}: the message on the serial port")


def expect_halt(ctx, cpu, texts):
    """Boots on the given processor, expects the setup to halt with texts on screen and serial."""
    run = boot_bios(ctx, ctx.image, cmdline="earlyprintk=ttyS0,115200", until_screen=CPU_UNFIT,
                    extra_args=["-cpu", cpu], timeout=90)
    expect(run.report is None, f"-cpu {cpu}: the kernel must not run")
    screen = run.screen_text()
    for text in texts + [CPU_UNFIT]:
        expect(text in screen, f"-cpu {cpu}: {text!r} on the screen:\n{screen}")
        expect(text in run.serial, f"-cpu {cpu}: {text!r} on the serial mirror:\n{run.serial}")
    return run


@scenario("bios_486_is_refused")
def _(ctx):
    expect_halt(ctx, "486", ["This kernel requires an i686 CPU, but only detected an i486 CPU."])


@scenario("bios_cpu_without_cmov_is_refused")
def _(ctx):
    run = expect_halt(ctx, "qemu32,-cmov", [FEATURES])
    expect(re.search(re.escape(FEATURES) + r"\ncmov \n", run.serial), f"the list is 'cmov ':\n{run.serial}")


@scenario("bios_erratum_cpu_is_refused")
def _(ctx):
    run = expect_halt(ctx, "qemu32,family=6,model=87,vendor=GenuineIntel",
                      ["This 32-bit kernel can not run on this Xeon Phi x200", "processor due to a processor erratum.",
                       "kernel, or enable PAE in this 32-bit kernel.", FEATURES])
    expect(FEATURES + "\n\n" in run.serial, "an empty feature list after the heading")


@scenario("bios_missing_signature_stops_the_setup")
def _(ctx):
    # As if the loader had loaded the setup program only up to its last initialised word.
    image = ctx.copy_image(ctx.image, "no_signature.img")
    data = bytearray(image.read_bytes())
    data[0x3B98:0x3B9C] = bytes(4)
    image.write_bytes(bytes(data))
    run = boot_bios(ctx, image, cmdline="earlyprintk=ttyS0,115200 debug", until_screen="No setup signature found...",
                    timeout=60)
    expect(run.report is None, "the kernel must not run")
    expect(EARLY not in run.serial and EARLY not in run.screen_text(), "nothing of setup_main ran")


@scenario("bios_old_loader")
def _(ctx):
    """An old loader (tests/setup/old_loader.S, a boot sector) enters the setup, mostly with SS
    different from DS, so that it chooses its own stack, and hands the command line over by the
    old protocol's two words. The stack top the setup chose is read at the entry of setup_main,
    where the call's return address lies just below it."""
    sector = ctx.build / "tests" / "setup" / "old_loader.bin"
    expect(sector.exists(), f"{sector} is not built")
    setup_segment = 0x1000
    setup_main = setup_segment * 16 + elf_symbol(ctx.setup_elf, "setup_main")
    image = bytearray(ctx.image.read_bytes())
    # Keep the BIOS's mode (0x0F04): without a heap the video step saves no screen copy, and
    # a mode switch would clear the warning off the screen.
    struct.pack_into("<H", image, 0x1FA, 0x0F04)
    warning = "WARNING: Ancient bootloader, some functionality may be limited!"
    other_stack = (0, 0x7C00)
    cases = [
        # flags, heap ceiling, line offset, its segment, hook, A20 shut, SS:SP at entry, warned,
        # stack top: no heap (stack top 0x5320); a heap whose stack top carries to 0, which
        # becomes 0xFFFC; a line at or above legacy_cmdline_limit (0x9000); a loader hook and an
        # A20 gate the setup has to open, entered on a stack in the setup segment (SS = DS).
        (0x01, 0x5120, 0x6000, 0x1000, 0, 0, other_stack, True, 0x5320),
        # The line lies outside the heap such a loader grants (up to the stack), which the video
        # step fills with its mode lists.
        (0x81, 0xFC00, 0x8000, 0x9000, 0, 0, other_stack, False, 0xFFFC),
        # 0xFE00 + 0x400 carries out of 16 bits to 0x200: only the carry rule keeps the stack
        # off the setup program's own header and code.
        (0x81, 0xFE00, 0x8000, 0x9000, 0, 0, other_stack, False, 0xFFFC),
        (0x81, 0x5120, 0x8000, 0x9000, 0, 0, other_stack, False, 0x5520),
        # SS = DS: the loader's SP, its two low bits cleared.
        (0x01, 0x5120, 0x6000, 0x1000, 1, 1, (setup_segment, 0x9003), True, 0x9000),
    ]
    for flags, ceiling, offset, segment, hook, a20_off, (ss, sp), warned, top in cases:
        patched = bytearray(sector.read_bytes())
        struct.pack_into("<BHHHBBHH", patched, 0x1F0, flags, ceiling, offset, segment, hook, a20_off, ss, sp)
        disk = ctx.folder / f"old_loader_{flags:x}_{ceiling:x}_{offset:x}_{hook}{a20_off}.disk"
        disk.write_bytes(bytes(patched) + image + bytes(-len(image) % 512))
        run = run_qemu(ctx, ["-m", "256M", "-drive", f"file={disk},format=raw,if=ide", "-boot", "c"], 120,
                       stop_at=setup_main, name=disk.stem)
        what = f"flags {flags:#x}, ceiling {ceiling:#x}, line at {segment:#x}:{offset:#x}, hook {hook}, A20 off {a20_off}"
        expect(run.stopped is not None, f"{what}: setup_main was never reached")
        expect_equal((run.stopped["cs"], run.stopped["ss"], run.stopped["esp"]),
                     (setup_segment, setup_segment, (top - 4) & 0xFFFF),
                     f"{what}, entered on {ss:#x}:{sp:#x}: CS, SS and ESP at setup_main (stack top {top:#x})")
        expect_probe_passed(run)
        r = run.report
        line = b"Root=/dev/old quiet" if hook else b"root=/dev/old quiet"
        expect_equal(r.command_line(), line, f"{what}: command line by the old protocol (marked by the hook)")
        expect_equal(r.hex("command_line_address"), segment * 16 + offset, f"{what}: command_line_address")
        expect_equal((r.hex("loader_id"), r.hex("handoff_flags")), (0xFF, flags), f"{what}: the header")
        # The loader leaves the header below the hook field alone; a stack the setup placed
        # in its own header area would show here in the block's copy.
        expect_equal(r.block[0x1F1:0x208].hex(), image[0x1F1:0x208].hex(), f"{what}: the header copy up to 0x208")
        screen = "\n".join(r.vga().values())
        expect_equal(warning in screen, warned, f"{what}: the warning for a loader without heap:\n{screen}")


from harness import early_end_images  # noqa: E402 (kept with the one scenario that needs it)


@scenario("bios_kernel_stream_ending_early_halts")
def _(ctx):
    for label, image in early_end_images(ctx, ctx.image):
        run = boot_bios(ctx, image, until_screen="-- System halted", timeout=90, name=label)
        expect(run.report is None, f"{label}: the kernel must not run")
        rows = run.screen or []
        at = [y for y, row in enumerate(rows) if row == "LZMA data is corrupt"]
        expect(at and at[0] + 2 < len(rows) and rows[at[0] + 2] == " -- System halted",
               f"{label}: the damaged-stream halt on the screen:\n{run.screen_text()}")
