"""The UEFI road's periphery on OVMF IA-32: the initrd from "initrd=" files, the framebuffer
description and "video=efifb:" requests, option ROMs in the record chain, bus-master quiescing,
the Secure Boot state, the random seed and the TPM event log copy."""
import re
import uuid

from harness import boot_uefi, expect, expect_equal, expect_probe_passed, fnv1a, scenario

INITRD_MEDIA_GUID = uuid.UUID("5568E427-68FC-4F3D-AC74-CA555231CC68").bytes_le
TPM_LOG_COPY_GUID = uuid.UUID("B7799CB0-ECA2-4943-9667-1FAE07B747FA").bytes_le
SEED_RECORD_GUID = uuid.UUID("1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B").bytes_le
DISPLAY_UEFI_FRAME = 0x70
CHAIN_KIND_ROM = 3
SIGNING_OFF = 2
STD_VGA = ["-vga", "std"]
MODE_LINE = re.compile(r"Mode +(\d+) (.)(.): Resolution (\d+)x(\d+)-(\w*)")


def efi_tables(report):
    """{guid bytes: (address, first 64 bytes)} of the configuration tables the probe saw."""
    return {guid: (address, head) for guid, address, head in report.efi_tables()}


def boot(ctx, options="", **kwargs):
    run = boot_uefi(ctx, ctx.image, load_options=options, **kwargs)
    expect_probe_passed(run)
    return run


def resolution(report):
    return report.number("x_resolution"), report.number("y_resolution")


def listed_modes(run):
    """{mode: (width, height, format, current, usable)} from the listing on the console."""
    modes = {}
    for number, current, unusable, width, height, name in MODE_LINE.findall(run.console_text()):
        modes[int(number)] = (int(width), int(height), name, current == "*", unusable != "-")
    return modes


@scenario("uefi_framebuffer_of_the_current_mode", needs=["ovmf"])
def _(ctx):
    r = boot(ctx, "console=ttyS0", extra_args=STD_VGA).report
    expect_equal(r.number("display_type"), DISPLAY_UEFI_FRAME, "display_type")
    width, height = resolution(r)
    expect(width > 0 and height > 0, f"a resolution: {width}x{height}")
    expect_equal(r.number("bits_per_pixel"), 32, "bits_per_pixel")
    # The standard VGA's framebuffer is blue-green-red with 8 bits each.
    colour = [r.u8(0x26 + i) for i in range(8)]
    expect_equal(colour, [8, 16, 8, 8, 8, 0, 8, 24], "red, green, blue, pad: bits and shifts")
    line = r.number("bytes_per_line")
    expect(line >= 4 * width, f"bytes_per_line {line} for {width} pixels")
    expect_equal(r.u32(0x1C), line * height, "frame_memory_size")
    expect(r.number("frame_base") != 0, "frame_base")
    expect_equal(r.number("frame_base_high"), 0, "frame_base_high")
    expect_equal(r.number("frame_flags"), 1, "frame_flags")
    expect_equal(r.u16(0x32), 1, "image_page_count")
    # No keys are enrolled in this firmware's variable store.
    expect_equal(r.number("boot_signing_status"), SIGNING_OFF, "boot_signing_status")


@scenario("uefi_video_list_then_mode_auto_and_resolution", needs=["ovmf"])
def _(ctx):
    # The listing, ended at once by a key.
    run = boot(ctx, "video=efifb:list", extra_args=STD_VGA,
               keys=[("Press any key to continue (or wait 10 seconds)", ["spc"])], name="list")
    text = run.console_text()
    modes = listed_modes(run)
    expect(modes, f"mode lines on the console:\n{text[-3000:]}")
    top = max(modes)
    expect(f"Available graphics modes are 0-{top}" in text, "the listing's head line")
    expect("  * = current mode\n  - = unusable mode\n" in text.replace("\r", ""), "the legend")
    current = [m for m, v in modes.items() if v[3]]
    expect_equal(len(current), 1, "one current mode")
    expect_equal(resolution(run.report), modes[current[0]][:2], "the listing keeps the current mode")

    # A mode by number, other than the current one.
    wanted = next(m for m, v in sorted(modes.items()) if v[4] and not v[3])
    r = boot(ctx, f"video=efifb:mode={wanted}", extra_args=STD_VGA, name="mode").report
    expect_equal(resolution(r), modes[wanted][:2], f"mode={wanted}")

    # The same by resolution.
    width, height = modes[wanted][:2]
    r = boot(ctx, f"video=efifb:{width}x{height}", extra_args=STD_VGA, name="size").report
    expect_equal(resolution(r), (width, height), f"{width}x{height}")

    # "auto": the largest usable mode.
    largest = max((v[0] * v[1], v[:2]) for v in modes.values() if v[4])[1]
    r = boot(ctx, "video=efifb:auto", extra_args=STD_VGA, name="auto").report
    expect_equal(resolution(r), largest, "auto")


@scenario("uefi_video_list_waits_ten_seconds", needs=["ovmf"])
def _(ctx):
    run = boot(ctx, "video=efifb:list", extra_args=STD_VGA)
    text = run.console_text()
    prompt = text.find("Press any key to continue (or wait 10 seconds)")
    expect(prompt >= 0, "the prompt")
    expect(run.seconds >= 10, f"the boot went on after {run.seconds:.1f} s, before the wait ended")


def pseudo_random(size, seed):
    out, x = bytearray(), seed
    for _ in range(size):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(x >> 16 & 0xFF)
    return bytes(out)


@scenario("uefi_initrd_from_two_files", needs=["ovmf"])
def _(ctx):
    first, second = pseudo_random(300001, 1), pseudo_random(4099, 2)
    files = {"boot/first.img": first, "second.img": second}
    r = boot(ctx, "console=ttyS0 initrd=/boot/first.img initrd=\\second.img", files=files).report
    expect_equal(r.hex("initrd_length"), len(first) + len(second), "initrd_length")
    expect_equal(r.hex("initrd_fnv1a"), fnv1a(first + second), "the initrd's bytes: both files, in order")
    tables = efi_tables(r)
    expect(INITRD_MEDIA_GUID in tables, "initrd_region among the configuration tables")
    head = tables[INITRD_MEDIA_GUID][1]
    expect_equal(int.from_bytes(head[0:4], "little"), r.hex("initrd_address"), "region_address")
    expect_equal(int.from_bytes(head[4:8], "little"), r.hex("initrd_length"), "region_length")
    expect(r.hex("initrd_address") + r.hex("initrd_length") <= 0x80000000, "below the soft limit")

    r = boot(ctx, "noinitrd initrd=\\second.img", files=files, name="noinitrd").report
    expect_equal(r.hex("initrd_length"), 0, "initrd_length with noinitrd")
    expect(INITRD_MEDIA_GUID not in efi_tables(r), "no initrd_region with noinitrd")


@scenario("uefi_option_roms_in_the_chain", needs=["ovmf"])
def _(ctx):
    nic = "e1000,romfile=/usr/lib/ipxe/qemu/efi-e1000.rom"
    r = boot(ctx, "", extra_args=STD_VGA + ["-device", nic]).report
    roms = {}
    for address, kind, length, body in r.chain():
        if kind != CHAIN_KIND_ROM:
            continue
        vendor, device = int.from_bytes(body[0:2], "little"), int.from_bytes(body[2:4], "little")
        rom_length = int.from_bytes(body[4:12], "little")
        expect_equal(length, rom_length + 28, f"body_length of the ROM of {vendor:04x}:{device:04x}")
        expect_equal(body[28:30], b"\x55\xaa", f"ROM signature of {vendor:04x}:{device:04x}")
        roms[(vendor, device)] = rom_length
    expect((0x1234, 0x1111) in roms, f"the VGA card's ROM: {roms}")
    expect((0x8086, 0x100E) in roms, f"the network card's ROM: {roms}")


SEED_VARIABLE = bytes(range(0x10, 0x30))


def seed_of(report):
    expect("seed_record" in report, "a seed_record among the configuration tables")
    record = bytes.fromhex(report["seed_record"])
    return record[4:4 + int.from_bytes(record[0:4], "little")]


@scenario("uefi_random_seed_from_rng_and_variable", needs=["ovmf"])
def _(ctx):
    import harness
    rng = ["-device", "virtio-rng-pci"]
    seed = seed_of(boot(ctx, "", extra_args=rng, name="rng").report)
    expect_equal(len(seed), 32, "seed bytes from the RNG alone")

    # A "RandomSeed" variable left by a loader is added behind the RNG bytes, and deleted.
    guid = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
    set_it = f"setvar RandomSeed -guid {guid} -bs -rt -nv ={SEED_VARIABLE.hex()}"
    run = boot_uefi(ctx, ctx.image, extra_args=rng, name="variable",
                    nsh=f"{set_it}\r\nfs0:\\orvex.efi")
    expect_probe_passed(run)
    seed = seed_of(run.report)
    expect_equal(len(seed), 32 + len(SEED_VARIABLE), "seed bytes with the variable")
    expect_equal(seed[32:], SEED_VARIABLE, "the variable's bytes behind the RNG's")

    # The next boot, on the same variable store, finds the variable gone.
    saved = ctx.folder / "after.vars.fd"
    saved.write_bytes((ctx.folder / "variable.vars.fd").read_bytes())
    original = harness.OVMF_VARS
    harness.OVMF_VARS = saved
    try:
        run = boot_uefi(ctx, ctx.image, extra_args=rng, name="again",
                        nsh=f"setvar RandomSeed -guid {guid}\r\nfs0:\\orvex.efi")
    finally:
        harness.OVMF_VARS = original
    expect_probe_passed(run)
    expect_equal(len(seed_of(run.report)), 32, "seed bytes on the next boot")
    expect(SEED_VARIABLE.hex() not in run.console_text().replace(" ", "").lower(),
           "the shell still shows the variable on the next boot")


class software_tpm:
    """A TPM 2.0 emulator (swtpm) on a socket in the scenario's folder, for -tpmdev emulator."""

    def __init__(self, ctx):
        import shutil
        import subprocess
        import time
        expect(shutil.which("swtpm"), "swtpm is not installed")
        self.state = ctx.folder / "tpm"
        self.state.mkdir(exist_ok=True)
        self.socket = self.state / "sock"
        self.pid_file = self.state / "pid"
        subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state}",
                        "--ctrl", f"type=unixio,path={self.socket}", "--daemon",
                        "--pid", f"file={self.pid_file}", "--log", f"file={self.state / 'log'}"],
                       check=True, timeout=30)
        for _ in range(50):
            if self.socket.exists() and self.pid_file.exists():
                break
            time.sleep(0.1)

    def qemu_args(self):
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self):
        import os
        import signal
        try:
            os.kill(int(self.pid_file.read_text().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


def tagged_event(log, tag_id, text):
    """Whether the log holds an EV_EVENT_TAG event for PCR 9 whose data is this tagged event."""
    data = tag_id.to_bytes(4, "little") + len(text).to_bytes(4, "little") + text
    at = log.find(data)
    return at >= 0


@scenario("uefi_tpm_event_log_copy", needs=["ovmf"])
def _(ctx):
    tpm = software_tpm(ctx)
    try:
        run = boot(ctx, "efi=debug initrd=\\initrd.img", files={"initrd.img": pseudo_random(5000, 3)},
                   extra_args=tpm.qemu_args())
    finally:
        tpm.stop()
    r = run.report
    expect("tpm_log_copy" in r, "tpm_log_copy among the configuration tables")
    record = bytes.fromhex(r["tpm_log_copy"])
    length = int.from_bytes(record[0:4], "little")
    expect_equal(record[8], 2, "log_format: crypto-agile")
    log = record[9:9 + length]
    expect_equal(record[9 + length:], b"\0\0\0", "the three zero bytes behind the log")
    expect(log[32:48] == b"Spec ID Event03\0", "the log opens with the Spec ID event")
    expect(tagged_event(log, 0x8F3B22EC, b"Orvex initrd\0"), "the initrd's tagged event in the log")
    expect(tagged_event(log, 0x8F3B22ED, b"LOADED_IMAGE::LoadOptions\0"),
           "the load options' tagged event in the log")
    expect("Measured initrd data into PCR 9" in run.console_text(), "the debug line on the console")


def pci_functions(report):
    """{(bus, device, function): (vendor, device id, class word, command)} the probe found."""
    found = {}
    for key, value in report.items():
        if key.startswith("pci."):
            bus, device, function = (int(x) for x in key[4:].split("."))
            found[(bus, device, function)] = tuple(int(x, 16) for x in value.split(":"))
    return found


BUS_MASTER = 0x0004


@scenario("uefi_disable_early_pci_dma_clears_bridge_bus_mastering", needs=["ovmf"])
def _(ctx):
    # A device with a firmware driver behind a PCIe root port: the driver has the firmware set
    # Bus Master Enable on the port.
    devices = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1",
               "-device", "virtio-rng-pci,bus=rp1"]
    commands = {}
    for name, options in (("kept", "console=ttyS0"), ("quiesced", "efi=disable_early_pci_dma")):
        r = boot(ctx, options, extra_args=devices, name=name).report
        bridges = {at: f for at, f in pci_functions(r).items() if f[2] == 0x0604}
        expect(bridges, f"a PCI-to-PCI bridge in the probe's report ({name})")
        commands[name] = [f[3] for f in bridges.values()]
    expect(all(c & BUS_MASTER for c in commands["kept"]),
           f"Bus Master Enable stays set without the option: {commands['kept']}")
    expect(not any(c & BUS_MASTER for c in commands["quiesced"]),
           f"Bus Master Enable clear with the option: {commands['quiesced']}")


@scenario("uefi_initrd_from_a_load_file2_provider", needs=["ovmf"])
def _(ctx):
    loader = ctx.build / "tests/uefi_periphery/initrd_loader.efi"
    expect(loader.exists(), f"the test loader {loader} is built")
    served = bytes((i * 31 + 7) & 0xFF for i in range(20011))
    files = {"loader.efi": loader.read_bytes(), "second.img": pseudo_random(777, 4)}
    run = boot_uefi(ctx, ctx.image, files=files, nsh="fs0:\\loader.efi")
    expect_probe_passed(run)
    r = run.report
    expect_equal(r.hex("initrd_length"), len(served), "initrd_length: the provider's initrd")
    expect_equal(r.hex("initrd_fnv1a"), fnv1a(served), "the provider's bytes, not the file's")
    expect("Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path" in run.console_text(),
           "the debug line naming the device path")
    expect(INITRD_MEDIA_GUID in efi_tables(r), "initrd_region among the configuration tables")
