"""The 32-bit road: the test loader places the image's 32-bit part, builds the block and jumps to
it; the probe kernel (or the VGA screen, for halts) tells what the entry stage and the
decompressor did."""
import struct

from harness import ImageLayout, boot_32bit, expect, expect_equal, expect_probe_passed, scenario

STACK_BYTES = 0x1000
HALTED = " -- System halted"


def check_hand_over(run, layout, place, alignment, unpack_area_size=None):
    expect_probe_passed(run)
    r = run.report
    output = layout.output(place, alignment)
    end = output + (unpack_area_size or layout.unpack_area_size)
    expect_equal(r.hex("ebp"), output, "EBP: the output address")
    expect_equal(r.hex("kernel_start"), output, "where the kernel's first segment runs")
    expect_equal(r.hex("eax"), r.hex("entry_address"), "EAX: the kernel entry")
    expect_equal(r.hex("esi"), r.hex("boot_params"), "ESI: the block")
    expect_equal(r.hex("ebx"), 0, "EBX")
    expect_equal(r.hex("cs"), 0x10, "CS (never reloaded)")
    for segment in ("ds", "es", "fs", "gs", "ss"):
        expect_equal(r.hex(segment), 0x18, segment.upper())
    expect_equal(r.hex("esp"), end - layout.zeroed + STACK_BYTES, "ESP: top of the copy's stack")
    expect_equal((r.hex("gdtr_base"), r.hex("gdtr_limit")), (layout.copy_gdt(output, unpack_area_size), 0x1F),
                 "GDTR: the copy's descriptor table")
    expect_equal((r.number("if"), r.number("df"), r.number("pg")), (0, 0, 0), "IF, DF, paging")
    expect_equal(r.hex("part32_stack_word"), place + 13, "bytes 0x1E4-0x1E7: A + 13")
    expect_equal(r.number("relocation_failures"), 0, "relocation pass")
    # The entry stage writes only its stack word; the decompressor clears handoff_flags bit 1,
    # may set encryption_request, stores the root pointer and moves the cursor.
    expect(run.loader_block is not None, "the loader's copy of the block is missing from the log")
    changed = [o for o in range(4096) if run.loader_block[o] != r.block[o] and o not in WRITTEN_BY_IMAGE]
    expect(not changed, f"bytes of the block changed on the way: {[hex(o) for o in changed[:16]]}")
    expect_equal(r.u8(0x211), run.loader_block[0x211] & ~0x02, "handoff_flags: bit 1 cleared, rest kept")


# Bytes of the block the image may change: cursor, root pointer, stack word, handoff_flags,
# feature_flags.
WRITTEN_BY_IMAGE = {0x000, 0x001, *range(0x070, 0x078), *range(0x1E4, 0x1E8), 0x211, 0x236, 0x237}


# Placements: (place, load_alignment) -> the output address follows from the rounding rule.
PLACEMENTS = [
    (0x100000, 0x200000),   # the BIOS road's pm_entry_address: O = 16 MiB
    (0x2345000, 0x200000),  # rounds up to 0x2400000
    (0x2400000, 0x200000),  # already aligned; for the small image the copy overlaps the source
    (0x2345000, 0),         # mask 0: O = 16 MiB whatever A is
    (0x2346000, 1),         # O = A above 16 MiB
    (0x100000, 1),          # O = A would lie below 16 MiB: 16 MiB
]


def placement_scenario(image_attribute, place, alignment, timeout):
    def run(ctx):
        image = getattr(ctx, image_attribute)
        layout = ImageLayout(image)
        boot = boot_32bit(ctx, image, place=place, align=alignment, cmdline="console=ttyS0",
                          timeout=timeout)
        check_hand_over(boot, layout, place, alignment)
    return run


for kind, attribute, timeout in (("small", "image", 60), ("large", "large_image", 240)):
    for place, alignment in PLACEMENTS:
        scenario(f"boot32_{kind}_at_{place:#x}_align_{alignment:#x}")(
            placement_scenario(attribute, place, alignment, timeout))


@scenario("boot32_loader_rounds_by_the_image_alignment")
def _(ctx):
    # No align= here: the loader rounds its place up by the image's own load_alignment, 0x200000
    # (a 1 MiB alignment would give 0x2100000), and the output address follows.
    layout = ImageLayout(ctx.image)
    run = boot_32bit(ctx, ctx.image, place=0x2045000, round_place=True, cmdline="console=ttyS0", timeout=60)
    check_hand_over(run, layout, 0x2200000, layout.load_alignment)
    expect_equal(run.report.hex("load_alignment"), 0x200000, "load_alignment as the image's header gives it")
    expect_equal(run.report.hex("ebp"), 0x2200000, "EBP: the output address")


@scenario("boot32_copy_overlapping_its_source")
def _(ctx):
    # With O = A the copy starts unpack_area_size - memory above A; for the small kernel that
    # is inside the stored bytes, so only the downward copy gets the copy right.
    layout = ImageLayout(ctx.image)
    place = 0x2400000
    expect(layout.copy_overlaps_source(place, 1),
           f"the placement must overlap: copy at A + {layout.unpack_area_size - layout.memory:#x}, "
           f"source {layout.stored:#x} bytes")
    check_hand_over(boot_32bit(ctx, ctx.image, place=place, align=1, timeout=60), layout, place, 1)


@scenario("boot32_unpack_area_size_from_the_block")
def _(ctx):
    # The entry stage takes the working area's size from the block, not from its own header:
    # a loader that offers more moves the copy (and so the stack) up by as much.
    layout = ImageLayout(ctx.image)
    larger = layout.unpack_area_size + 0x200000
    run = boot_32bit(ctx, ctx.image, place=0x100000, align=0x200000, unpack=larger, timeout=60)
    check_hand_over(run, layout, 0x100000, 0x200000, unpack_area_size=larger)


# (command line or None, feature_flags handed over, whether encryption_request must be set)
MEM_ENCRYPT_ORDERS = [
    ("mem_encrypt=off mem_encrypt=on", None, True),   # on = 17 > off = 1
    ("mem_encrypt=on mem_encrypt=off", None, False),
    ("mem_encrypt=on", None, True),
    ("quiet mem_encrypt=on mem_encrypt=on", None, True),  # only first occurrences count
    ("xmem_encrypt=on mem_encrypt=onx", None, False),  # words that merely contain the option
    (None, None, False),                                # no command line: both -1
    (None, 0x80, True),                                 # a bit the loader set stays set
]


@scenario("boot32_mem_encrypt_orders")
def _(ctx):
    for i, (cmdline, feature, wanted) in enumerate(MEM_ENCRYPT_ORDERS):
        run = boot_32bit(ctx, ctx.image, cmdline=cmdline, feature=feature, timeout=60, name=f"order{i}")
        expect_probe_passed(run)
        expect_equal(bool(run.report.hex("feature_flags") & 0x80), wanted,
                     f"encryption_request after {cmdline!r} (feature_flags {feature})")
        if cmdline is not None:
            expect_equal(run.report.command_line(), cmdline.encode(), "command line handed on")


# Byte ranges of the block the stale-field clean-up keeps, as (offset, bytes), and of them the
# areas carried only for the kernel, which the test loader fills with 0x5A.
KEEP_ROWS = [(0x000, 64), (0x040, 20), (0x058, 8), (0x060, 16), (0x080, 16), (0x090, 16),
             (0x0A0, 16), (0x0B0, 16), (0x1C0, 32), (0x1E0, 4), (0x1E4, 4), (0x1E8, 1),
             (0x1E9, 1), (0x1EA, 1), (0x290, 64), (0x1EC, 1), (0x1F1, 123), (0x2D0, 2560),
             (0xD00, 492), (0x13C, 4)]
KERNEL_ONLY = {0x040, 0x058, 0x080, 0x090, 0x0A0, 0x0B0, 0x13C, 0x1E9, 0x1EA, 0x290, 0xD00}
RSDP_FIELD = range(0x070, 0x078)


def kept(offset):
    return any(start <= offset < start + n for start, n in KEEP_ROWS)


@scenario("boot32_stale_fields_cleared")
def _(ctx):
    # The loader fills every byte outside the rows with 0xA5, a loader-supplied rsdp_location
    # among them; the marker makes the decompressor clear them all and search the ACPI pointer.
    run = boot_32bit(ctx, ctx.image, stale=1, junk=True, cmdline="console=ttyS0", timeout=60)
    expect_probe_passed(run)
    r = run.report
    leftovers = [f"{o:#x}" for o in range(4096) if not kept(o) and o not in RSDP_FIELD and r.block[o]]
    expect(not leftovers, f"bytes outside the keep table not cleared: {leftovers[:16]}")
    expect_equal(r.hex("stale_fields_marker"), 0, "the marker clears itself")
    for start, n in KEEP_ROWS:
        if start in KERNEL_ONLY:
            expect_equal(r.block[start:start + n], b"\x5a" * n, f"kept area at {start:#x}")
    expect_equal(r["rsdp_signature"], "RSD PTR ", "rsdp_location searched afresh after the clean-up")
    expect_equal(r.command_line(), b"console=ttyS0", "command line survives (kept header field)")

    # Without the marker the same junk is handed on untouched.
    run = boot_32bit(ctx, ctx.image, stale=0, junk=True, cmdline="console=ttyS0", timeout=60, name="unmarked")
    expect_probe_passed(run)
    expect_equal(run.report.block[0x0CC:0x13C], b"\xa5" * 0x70, "unmarked block keeps the loader's bytes")
    expect_equal(run.report.hex("rsdp_location"), 0xA5A5A5A5A5A5A5A5, "a nonzero rsdp_location is kept")


@scenario("boot32_rsdp_location")
def _(ctx):
    run = boot_32bit(ctx, ctx.image, timeout=60)
    expect_probe_passed(run)
    expect_equal(run.report.get("rsdp_signature"), "RSD PTR ", "the BIOS scan finds the root pointer")
    found = run.report.hex("rsdp_location")
    expect(0xE0000 <= found < 0x100000 or found < 0xA0000, f"root pointer {found:#x} in a BIOS area")
    run = boot_32bit(ctx, ctx.image, rsdp=0x12340, timeout=60, name="given")
    expect_probe_passed(run)
    expect_equal(run.report.hex("rsdp_location"), 0x12340, "a loader-given rsdp_location is kept")


def halt_screen(ctx, image, accepts_message, **placement):
    """Boots into a halt; accepts_message(text) judges the message as the decompressor passed it
    (a message of its own may end in a line break)."""
    run = boot_32bit(ctx, image, until_screen=HALTED.strip(), timeout=120, name="halt", **placement)
    expect(run.screen is not None and HALTED in run.screen,
           f"no halt on the screen:\n{run.screen_text()}\nserial:\n{run.serial[-2000:]}")
    expect(run.report is None, "the kernel must not have run")
    # From a cleared screen, cursor at 0,0: two line breaks, the message, two more, the tail.
    # So the message's rows run from row 2 to two rows above the tail.
    tail = run.screen.index(HALTED)
    message = "\n".join(run.screen[2:tail - 1])
    expected = f"\n\n{message}\n\n{HALTED}".split("\n")
    expect_equal(run.screen[:tail + 1], expected, "the halt's rows")
    expect(accepts_message(message), f"unexpected halt message {message!r}")
    return run


@scenario("boot32_damaged_payload_halts")
def _(ctx):
    layout = ImageLayout(ctx.image)
    damaged = ctx.copy_image(ctx.image, "damaged.img")
    data = bytearray(damaged.read_bytes())
    at = layout.part32_offset + layout.packed_kernel_offset + layout.packed_kernel_length // 2
    data[at] ^= 0x5A
    damaged.write_bytes(data)
    accepted = ("LZMA data is corrupt", "Kernel is not a valid ELF file", "unexpected EOF",
                "32-bit relocation outside of kernel!\n")
    halt_screen(ctx, damaged, lambda message: message in accepted)


@scenario("boot32_misaligned_output_refused")
def _(ctx):
    # 16 MiB + 4 KiB with a 4 KiB alignment: O = A, not a multiple of 8 KiB.
    halt_screen(ctx, ctx.image, lambda row: row == "Destination physical address inappropriately aligned",
                place=0x1001000, align=0x1000)


@scenario("boot32_heap_above_the_limit_refused")
def _(ctx):
    # The limit is tested on the heap, which lies in the copy at the top of the working area:
    # a working area from 0x37000000 keeps it below 0x37FFFFFF and boots; one from 0x38000000
    # does not.
    run = boot_32bit(ctx, ctx.image, place=0x37000000, align=1, memory="1024M", timeout=60)
    check_hand_over(run, ImageLayout(ctx.image), 0x37000000, 1)
    halt_screen(ctx, ctx.image, lambda row: row == "Destination address too large",
                place=0x38000000, align=1, memory="1024M")


from harness import early_end_images  # noqa: E402 (kept with the one scenario that needs it)


@scenario("boot32_kernel_stream_ending_early_halts")
def _(ctx):
    for _, image in early_end_images(ctx, ctx.image):
        halt_screen(ctx, image, lambda message: message == "LZMA data is corrupt")
