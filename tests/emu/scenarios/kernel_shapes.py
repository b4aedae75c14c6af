"""Kernels of other shapes than the build's own, packed by the scenario itself and booted: a
kernel whose .bss is a loadable segment of its own (no file bytes, stored below its link offset,
as GNU ld writes it) on each road, and probe kernels that differ in a few data bytes, chosen
among those whose compressed stream ends so that the image's decoder stops before the last byte
the encoder flushed."""
import runpy
from pathlib import Path

from harness import boot_32bit, boot_bios, boot_uefi, expect, expect_equal, expect_probe_passed, pack_kernel, scenario

LINK_BASE = 0x1000000
VARIANTS = runpy.run_path(str(Path(__file__).resolve().parents[2] / "image/pack_variants.py"))


def expect_placed(run, output):
    expect_probe_passed(run)
    expect_equal(run.report.hex("kernel_start"), output, "where the kernel's first segment runs")
    expect_equal(run.report.hex("ebp"), output, "EBP: the output address")


@scenario("bss_segment_kernel_bios")
def _(ctx):
    run = boot_bios(ctx, pack_kernel(ctx, ctx.bss_segment_probe, "bss_segment"), cmdline="console=ttyS0", timeout=60)
    expect_placed(run, LINK_BASE)


@scenario("bss_segment_kernel_32bit")
def _(ctx):
    image = pack_kernel(ctx, ctx.bss_segment_probe, "bss_segment")
    run = boot_32bit(ctx, image, place=0x2345000, round_place=True, cmdline="console=ttyS0", timeout=60)
    expect_placed(run, 0x2400000)


@scenario("bss_segment_kernel_uefi", needs=["ovmf"])
def _(ctx):
    image = pack_kernel(ctx, ctx.bss_segment_probe, "bss_segment")
    run = boot_uefi(ctx, image, load_options="console=ttyS0", until_serial=None)
    expect_probe_passed(run)
    start = run.report.hex("kernel_start")
    expect(start % 0x200000 == 0 and LINK_BASE <= start < 0x20000000,
           f"the kernel runs at {start:#x}: not a 2 MiB aligned place in the kernel region")


# Variants of the small probe kernel (pack_variants.probe_variant) that the packing command
# refused while the checker took the stream to end where the image's decoder stops: chosen on
# this probe's bytes; a changed probe makes them ordinary variants, still worth a boot.
REFUSED_VARIANTS = (0, 3, 14)


@scenario("seeded_variants_32bit")
def _(ctx):
    probe = ctx.probe.read_bytes()
    for index in REFUSED_VARIANTS:
        image = pack_kernel(ctx, VARIANTS["probe_variant"](probe, index), f"variant_{index}")
        expect_placed(boot_32bit(ctx, image, cmdline="console=ttyS0", timeout=60, name=f"variant_{index}"), LINK_BASE)
