"""The harness's own parts without the image: the test loader hands a flattened probe kernel a
block (so the probe's report and its parsing are checked end to end), and the UEFI runner
reaches the firmware's shell, runs startup.nsh and gets keys through the monitor."""
import struct

from harness import boot_32bit, boot_uefi, expect, expect_equal, expect_probe_passed, fnv1a, scenario

LINK_BASE = 0x1000000


def flat_image(ctx, elf_path):
    """A stand-in image: boot header magic, then the probe's segments as they lie in memory, so
    that the loader's jump to the 32-bit part at 16 MiB enters the probe where it was linked."""
    elf = elf_path.read_bytes()
    phoff, = struct.unpack_from("<I", elf, 28)
    phnum, = struct.unpack_from("<H", elf, 44)
    body = bytearray()
    for i in range(phnum):
        kind, offset, _, paddr, filesz, _, _, _ = struct.unpack_from("<8I", elf, phoff + 32 * i)
        if kind == 1:
            at = paddr - LINK_BASE
            body[len(body):] = bytes(max(0, at + filesz - len(body)))
            body[at:at + filesz] = elf[offset:offset + filesz]
    header = bytearray(0x4000)
    header[0x1F1] = 31
    struct.pack_into("<H", header, 0x1FE, 0xAA55)
    header[0x202:0x206] = b"HdrS"
    path = ctx.folder / "flat_probe.img"
    path.write_bytes(bytes(header) + bytes(body))
    return path


@scenario("selftest_loader_hands_probe_a_block")
def _(ctx):
    initrd = bytes(range(256)) * 17
    cmdline = 'console=ttyS0 odd\\path "quoted" tab\tend'
    run = boot_32bit(ctx, flat_image(ctx, ctx.probe), place=LINK_BASE, cmdline=cmdline, initrd=initrd,
                     rsdp=0xE0000, feature=0x80, columns=80, rows=25, timeout=60)
    expect_probe_passed(run)
    r = run.report
    expect_equal(r.hex("eax"), LINK_BASE, "EAX: the loader enters through a register")
    expect_equal(r.hex("esi"), r.hex("boot_params"), "ESI")
    expect_equal(r.number("df"), 1, "the loader enters with the direction flag set")
    expect_equal((r.hex("cs"), r.hex("ds"), r.hex("ss")), (0x10, 0x18, 0x18), "selectors")
    expect_equal(r.command_line(), cmdline.encode(), "command line round trip")
    expect_equal(r.u32(0x228), r.hex("command_line_address"), "block dump against the named field")
    expect_equal(r.hex("initrd_fnv1a"), fnv1a(initrd), "initrd checksum")
    expect_equal(r.hex("initrd_length"), len(initrd), "initrd length")
    expect_equal(r.hex("rsdp_location"), 0xE0000, "rsdp_location from the loader")
    expect_equal(r.hex("feature_flags"), 0x80, "feature_flags from the loader")
    expect(r.number("e820_count") >= 3 and any(t == 1 and b == 0x100000 for b, _, t in r.e820()),
           f"an E820 map from multiboot's: {r.e820()}")


@scenario("selftest_uefi_shell_runs_startup_nsh", needs=["ovmf"])
def _(ctx):
    # The shell's pause waits for a key: the line after it shows only if send-key reached it.
    run = boot_uefi(ctx, None, nsh="echo orvex-shell-ok\r\npause\r\necho orvex-after-key",
                    keys=[("any other key to continue:", ["a"])], timeout=180)
    text = run.console_text()
    expect("orvex-shell-ok" in text, "the shell's output of startup.nsh on the serial log")
    expect("orvex-after-key" in text, "a key sent through the monitor reached the shell")


@scenario("selftest_probe_detects_unrelocated_words")
def _(ctx):
    # Run 16 MiB higher than linked with nobody applying the relocations: the probe's own check
    # must see every address word wrong, or its "pass" on the image's roads would mean nothing.
    run = boot_32bit(ctx, flat_image(ctx, ctx.probe), place=LINK_BASE + 0x1000000, timeout=60)
    expect(run.report is not None and run.report.complete, "the probe did not report")
    expect_equal(run.report["probe_result"], "fail", "probe verdict")
    expect_equal(run.status, 35, "QEMU exit status of a failing probe")
    expect_equal(run.report.number("relocation_failures"), run.report.number("relocation_words") - 1,
                 "every address word found wrong, the plain word right")
