"""The UEFI road: OVMF (IA-32) starts the image as an EFI application from startup.nsh with load
options; the probe kernel reports what the stub handed over, and the firmware console (mirrored
on the serial port) shows the stub's own messages."""
import struct

from harness import boot_uefi, expect, expect_equal, expect_probe_passed, scenario

LINK_BASE = 0x1000000
REGION_CEILING = 0x1FFFFFFF
REGION_ALIGNMENT = 0x200000
OUTPUT_ALIGNMENT = 0x2000
MEMORY, RESERVED, ACPI = 1, 2, 3
COMMON_ERROR = "EFI stub: ERROR: efi_stub_entry() failed!"
DECOMPRESS_ERROR = "EFI stub: ERROR: Failed to decompress kernel"
# The shell hands the image its whole command line, the image's name first.
IMAGE_NAME = "orvex.efi"
# GUID bytes as stored in the configuration table.
MAP_SNAPSHOT_GUID = "3f680f808bd03a42a293965c3c6fe2b4"
# E820 type of each EFI memory type; types 15 and above are dropped.
E820_OF_EFI = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2,
               13: 2, 14: 7}


def header_u32(path, offset):
    return struct.unpack_from("<I", path.read_bytes(), offset)[0]


def containing(ranges, address, length=1):
    """The E820 entry that holds [address, address + length), or None."""
    for base, size, kind in ranges:
        if base <= address and address + length <= base + size:
            return kind
    return None


def e820_of_efi_map(data):
    """The E820 entries that the stub's conversion makes of a memory_map_snapshot: descriptors
    in map order, each merged into the entry written last when its type matches and it starts
    where that entry ends."""
    size, stride = struct.unpack_from("<II", data, 0)
    entries = []
    for offset in range(20, 20 + size - stride + 1, stride):
        efi_type, start, _, pages = struct.unpack_from("<I4xQQQ", data, offset)
        kind = E820_OF_EFI.get(efi_type)
        if kind is None:
            continue
        if entries and entries[-1][2] == kind and entries[-1][0] + entries[-1][1] == start:
            base, length, _ = entries[-1]
            entries[-1] = (base, length + pages * 4096, kind)
        else:
            entries.append((start, pages * 4096, kind))
    return entries


def expect_final_map_handed_over(report):
    """The published snapshot is found under its GUID, is the map firmware_info names, and the
    E820 ranges (with the overflow record, when linked) are exactly its conversion."""
    address = report.hex("fw_memory_map") - 20
    expect(any(guid.hex() == MAP_SNAPSHOT_GUID and at == address for guid, at, _ in report.efi_tables()),
           f"memory_map_snapshot published under its GUID at {address:#x}")
    expect("memory_map_snapshot" in report, "the probe read the published snapshot")
    data = bytes.fromhex(report["memory_map_snapshot"])
    size, stride, version, _, capacity = struct.unpack_from("<5I", data, 0)
    expect_equal(size, report.hex("fw_memory_map_size"), "snapshot MemoryMapSize")
    expect_equal(stride, report.hex("fw_descriptor_size"), "snapshot DescriptorSize")
    expect_equal(version, report.hex("fw_descriptor_version"), "snapshot DescriptorVersion")
    expect(size <= capacity, f"MemoryMapSize {size:#x} within capacity_bytes {capacity:#x}")
    converted = e820_of_efi_map(data)
    handed, total = report.e820(), report.number("e820_count")
    for _, kind, length, body in report.chain():
        if kind == 1:
            # The probe shows at most the first 256 bytes of a body: compare what it shows.
            handed += [struct.unpack_from("<QQI", body, i) for i in range(0, len(body) - 19, 20)]
            total += length // 20
    expect_equal(total, len(converted), "E820 entries, overflow record included")
    expect_equal(handed, converted[:len(handed)], "E820 map converted from the final firmware map")


def expect_stub_hand_over(image, run, load_options):
    expect_probe_passed(run)
    report = run.report
    block = report.hex("boot_params")
    expect_equal(report.hex("esi"), block, "ESI holds the block")
    expect_equal(report.hex("edi"), block, "EDI holds the block")
    expect_equal(report.hex("eax"), report.number("e820_count"), "EAX holds e820_count")
    expect(0 < report.number("e820_count") <= 128, "e820_count within 1..128")
    expect_equal(report["fw_kind_tag"], "EL32", "firmware kind tag")
    expect(report.hex("fw_system_table") != 0, "system table recorded")
    expect_equal(report.hex("fw_system_table_high"), 0, "system table high half")
    expect_equal(report.hex("fw_memory_map_high"), 0, "memory map high half")
    expect_equal(report.number("memory_kib_e801h"), 32768, "memory_kib_e801h")
    expect_equal(report.hex("loader_id"), 0x21, "loader_id")
    expect_equal(report.hex("requested_screen_mode"), 0xFFFF, "requested_screen_mode")
    expect_equal(report.command_line().decode("utf-8"), f"{IMAGE_NAME} {load_options}".rstrip(),
                 "command line: the load options in UTF-8")

    # The kernel region: 2 MiB aligned, wholly inside 16 MiB .. 0x1FFFFFFF.
    region = report.hex("kernel_start")
    size = (header_u32(image, 0x260) + OUTPUT_ALIGNMENT - 1) & ~(OUTPUT_ALIGNMENT - 1)
    expect_equal(region % REGION_ALIGNMENT, 0, "kernel region alignment")
    expect(LINK_BASE <= region and region + size - 1 <= REGION_CEILING,
           f"kernel region {region:#x}+{size:#x} inside 16 MiB..0x1FFFFFFF")

    # The E820 map as converted from the final firmware map: the stub's allocations are usable
    # memory, the published map snapshot lies in ACPI-reclaimable memory, and only neighbours
    # of different types or with a gap between them remain apart.
    ranges = report.e820()
    expect_equal(len(ranges), report.number("e820_count"), "e820 entries listed")
    expect_equal(containing(ranges, region, size), MEMORY, "kernel region is AddressRangeMemory")
    expect_equal(containing(ranges, block, 4096), MEMORY, "block is AddressRangeMemory")
    expect_equal(containing(ranges, report.hex("command_line_address")), MEMORY,
                 "command line is AddressRangeMemory")
    snapshot = report.hex("fw_memory_map") - 20
    expect_equal(containing(ranges, snapshot, 20 + report.hex("fw_memory_map_size")), ACPI,
                 "published memory-map snapshot is AddressRangeACPI")
    descriptors = report.hex("fw_memory_map_size") // report.hex("fw_descriptor_size")
    expect(len(ranges) <= descriptors, "no more entries than final descriptors")
    for (base, size_a, kind), (next_base, _, next_kind) in zip(ranges, ranges[1:]):
        expect(not (kind == next_kind and base + size_a == next_base),
               f"entries at {base:#x} and {next_base:#x} should have merged")
    for address, kind, length, _ in report.chain():
        expect(kind in (1, 3), f"chain record at {address:#x} of kind {kind}")
        expect_equal(containing(ranges, address, 16 + length), MEMORY,
                     f"chain record at {address:#x} is AddressRangeMemory")
    expect_final_map_handed_over(report)


@scenario("uefi_boots_the_kernel", needs=["ovmf"])
def _(ctx):
    options = "root=/dev/sda1 console=ttyS0 \"quoted words\"=x"
    run = boot_uefi(ctx, ctx.image, load_options=options, until_serial=None)
    expect_stub_hand_over(ctx.image, run, options)
    expect_equal(run.report.hex("feature_flags") & 0x80, 0, "no encryption request by default")
    expect("EFI stub" not in run.console_text(), "a plain boot prints nothing")


@scenario("uefi_boots_the_large_kernel", needs=["ovmf"])
def _(ctx):
    run = boot_uefi(ctx, ctx.large_image, load_options="console=ttyS0", until_serial=None)
    expect_stub_hand_over(ctx.large_image, run, "console=ttyS0")


@scenario("uefi_mem_encrypt_on", needs=["ovmf"])
def _(ctx):
    run = boot_uefi(ctx, ctx.image, load_options="mem_encrypt=on", until_serial=None)
    expect_probe_passed(run)
    expect_equal(run.report.hex("feature_flags") & 0x80, 0x80, "encryption_request")


@scenario("uefi_long_command_line_is_cut", needs=["ovmf"])
def _(ctx):
    words = " ".join(f"word{i:04}" for i in range(240))  # 2399 bytes
    run = boot_uefi(ctx, ctx.image, load_options=words, until_serial=None)
    expect_probe_passed(run)
    full = f"{IMAGE_NAME} {words}"
    cut = full.rfind(" ", 0, 2048)
    line = run.report.command_line().decode("utf-8")
    expect_equal(line, full[:cut], "the line ends before the last blank within 2047 bytes")
    expect(f"EFI stub: ERROR: Command line is too long: truncated to {cut} bytes"
           in run.console_text(), "the length error names the cut")


def damaged_image(ctx):
    """A copy whose LZMA header is invalid: the decoder reports it through the stub's callback."""
    data = bytearray(ctx.image.read_bytes())
    part32 = (data[0x1F1] + 1) * 512
    packed = part32 + struct.unpack_from("<I", data, 0x248)[0]
    data[packed] = 0xFF  # properties byte beyond lc/lp/pb's range
    path = ctx.folder / "damaged.img"
    path.write_bytes(bytes(data))
    return path


@scenario("uefi_damaged_payload_returns_to_the_shell", needs=["ovmf"])
def _(ctx):
    run = boot_uefi(ctx, damaged_image(ctx))
    text = run.console_text()
    expect(run.report is None, "the kernel must not run")
    for message in ("EFI stub: WARNING: Decompression failed: ", DECOMPRESS_ERROR, COMMON_ERROR):
        expect(message in text, f"console shows {message!r}")
    expect(text.index(DECOMPRESS_ERROR) < text.index(COMMON_ERROR), "messages in order")
    expect("orvex-nsh-done" in text, "the firmware shell comes back after Exit")


@scenario("uefi_quiet_hides_warnings", needs=["ovmf"])
def _(ctx):
    run = boot_uefi(ctx, damaged_image(ctx), load_options="quiet")
    text = run.console_text()
    expect("WARNING" not in text, "quiet hides the unpacker's warning")
    expect(DECOMPRESS_ERROR in text and COMMON_ERROR in text, "errors still show")
    expect("orvex-nsh-done" in text, "the firmware shell comes back after Exit")


@scenario("uefi_debug_shows_information_messages", needs=["ovmf"])
def _(ctx):
    files = {"initrd.img": bytes(range(256)) * 16}
    loaded = "EFI stub: Loaded initrd from command line option"
    run = boot_uefi(ctx, ctx.image, load_options="initrd=initrd.img efi=debug", files=files,
                    until_serial=None, name="debug")
    expect_probe_passed(run)
    expect(loaded in run.console_text(), "efi=debug shows the information message")
    expect_equal(run.report.hex("initrd_length"), 4096, "initrd handed over")
    quiet = boot_uefi(ctx, ctx.image, load_options="initrd=initrd.img", files=files,
                      until_serial=None, name="default")
    expect_probe_passed(quiet)
    expect(loaded not in quiet.console_text(), "information messages stay hidden by default")


from harness import early_end_images  # noqa: E402 (kept with the one scenario that needs it)


@scenario("uefi_kernel_stream_ending_early_returns_to_the_shell", needs=["ovmf"])
def _(ctx):
    for label, image in early_end_images(ctx, ctx.image):
        run = boot_uefi(ctx, image, name=label)
        text = run.console_text()
        expect(run.report is None, f"{label}: the kernel must not run")
        for message in ("EFI stub: WARNING: Decompression failed: LZMA data is corrupt", DECOMPRESS_ERROR,
                        COMMON_ERROR, "orvex-nsh-done"):
            expect(message in text, f"{label}: console shows {message!r}:\n{text[-2000:]}")
