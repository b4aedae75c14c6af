"""An image signed for Secure Boot the way users sign it (sbsign appends an Authenticode
signature and names it in the certificate-table directory) still starts on every road. The key is
the build's throw-away one (tests/image/); the firmware's variable store enrols no keys, so the
firmware does not verify the signature: what is shown is that the appended table changes nothing
a loader reads."""
import shutil
import subprocess

from harness import boot_32bit, boot_bios, boot_uefi, expect, expect_equal, expect_probe_passed, scenario


def signed_copy(ctx):
    key = ctx.build / "tests/image/signing/throwaway.key"
    cert = ctx.build / "tests/image/signing/throwaway.crt"
    expect(shutil.which("sbsign") is not None and key.exists() and cert.exists(),
           "sbsign and the build's throw-away key (scripts/setup installs sbsigntool and openssl)")
    signed = ctx.folder / "orvex_signed.img"
    subprocess.run(["sbsign", "--key", str(key), "--cert", str(cert), "--output", str(signed), str(ctx.image)],
                   check=True, capture_output=True)
    expect(signed.stat().st_size > ctx.image.stat().st_size, "sbsign appended a signature")
    return signed


@scenario("signed_image_boots_on_every_road", needs=["ovmf", "signing"])
def _(ctx):
    signed = signed_copy(ctx)
    run = boot_uefi(ctx, signed, load_options="console=ttyS0", until_serial=None)
    expect_probe_passed(run)
    expect_equal(run.report.command_line().decode("utf-8"), "orvex.efi console=ttyS0", "command line")
    expect_probe_passed(boot_bios(ctx, signed, cmdline="console=ttyS0"))
    expect_probe_passed(boot_32bit(ctx, signed, cmdline="console=ttyS0"))
