"""The BIOS road's screen: the setup program's video mode choice on SeaBIOS with QEMU's standard
VGA, whose VGA BIOS also answers the VESA calls. The loader's requested_screen_mode comes from
QEMU's "vga=" option; keys go to the PS/2 keyboard while the setup mirrors its text on the serial
port, and the probe kernel reports display_info and the text screen it found."""
from harness import boot_bios, expect, expect_equal, expect_probe_passed, scenario

SERIAL = "earlyprintk=ttyS0,115200"
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
ENTRY = 'Enter a video mode or "scan" to scan for additional modes: '
HEADING = "Mode: Resolution:  Type: "


def typed(text):
    """qcodes of an entry followed by Enter."""
    return list(text) + ["ret"]


def screen_text(run):
    return "\n".join(run.report.vga().values())


def menus(run):
    """The menus the setup mirrored on the serial port, each from its heading to the entry line."""
    text = run.console_text()
    found = []
    start = text.find(HEADING)
    while start >= 0:
        end = text.find(ENTRY, start)
        expect(end > 0, "a menu without its entry line")
        found.append(text[start:end + len(ENTRY)])
        start = text.find(HEADING, end)
    return found


def ask(ctx, keys, name="bios", timeout=120):
    run = boot_bios(ctx, ctx.image, cmdline=f"vga=ask {SERIAL}", keys=keys, timeout=timeout, name=name)
    expect_probe_passed(run)
    return run


@scenario("bios_video_extended_text_keeps_messages")
def _(ctx):
    run = boot_bios(ctx, ctx.image, cmdline="vga=ext debug", timeout=120)
    expect_probe_passed(run)
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 0xFFFE, "requested_screen_mode as the loader asked")
    expect_equal((r.number("text_columns"), r.number("text_rows")), (80, 50), "80 x 50 text")
    expect_equal(r.u16(0x10), 8, "font_height of the 8 x 8 font")
    expect_equal(r.hex("display_type"), 1, "display_type: VGA text")
    # The mode set cleared the screen; the setup put back what was there before it.
    screen = screen_text(run)
    expect("early console in setup code" in screen, f"the setup's message survives the switch:\n{screen}")
    expect("SeaBIOS" in screen, f"the firmware's banner survives the switch:\n{screen}")


@scenario("bios_video_text_modes_by_number")
def _(ctx):
    cases = [
        # number, columns, rows: a VGA mode by id, by size, with bit 15, a VESA text mode.
        (0x0F07, 80, 60),
        (0x3250, 80, 50),
        (0x8F01, 80, 50),
        (0x0203, 80, 25),
    ]
    for number, columns, rows in cases:
        run = boot_bios(ctx, ctx.image, cmdline=f"vga={number:#x} debug", timeout=120, name=f"mode{number:x}")
        expect_probe_passed(run)
        r = run.report
        expect_equal(r.hex("requested_screen_mode"), number, f"{number:#x}: requested_screen_mode as asked")
        expect_equal((r.number("text_columns"), r.number("text_rows")), (columns, rows), f"{number:#x}: text size")
        expect("early console in setup code" in screen_text(run), f"{number:#x}: the screen put back")


@scenario("bios_video_vesa_framebuffer")
def _(ctx):
    # VESA mode 0x111 (640 x 480, 16 bits per pixel) under the setup's number 0x311.
    run = boot_bios(ctx, ctx.image, cmdline="vga=0x311", timeout=120)
    expect_probe_passed(run)
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 0x311, "requested_screen_mode")
    expect_equal(r.hex("display_type"), 0x23, "display_type: VESA framebuffer")
    expect_equal((r.number("x_resolution"), r.number("y_resolution"), r.number("bits_per_pixel")),
                 (640, 480, 16), "resolution and depth")
    expect_equal(r.number("bytes_per_line"), 1280, "bytes_per_line")
    expect_equal(bytes(r.block[0x26:0x2E]), bytes([5, 11, 6, 5, 5, 0, 0, 0]), "colour fields of RGB 5:6:5")
    expect(r.hex("frame_base") != 0, "frame_base")
    expect_equal(r.u32(0x1C), 256, "frame_memory_size: QEMU's 16 MiB in 64 KiB units")
    expect_equal(r.u16(0x34) & 0x99, 0x99, "mode_attributes of a linear framebuffer mode")
    # A graphics mode keeps the text fields of the first record.
    expect_equal((r.number("text_columns"), r.number("text_rows")), (80, 25), "text fields")

    # A palette mode: every colour size is the DAC width, every position 0.
    run = boot_bios(ctx, ctx.image, cmdline="vga=0x301", timeout=120, name="palette")
    expect_probe_passed(run)
    r = run.report
    expect_equal((r.number("x_resolution"), r.number("bits_per_pixel")), (640, 8), "640 x 480 x 8")
    sizes, positions = bytes(r.block[0x26:0x2E:2]), bytes(r.block[0x27:0x2E:2])
    expect(sizes[0] in (6, 8) and sizes == bytes([sizes[0]]) * 4, f"colour sizes: {list(sizes)}")
    expect_equal(positions, bytes(4), "colour positions")


@scenario("bios_video_ask_menu_and_label")
def _(ctx):
    # Enter at the prompt shows the menu; the label '1' is the VGA driver's 80 x 50.
    run = ask(ctx, [(PROMPT, ["ret"]), (ENTRY, typed("1"))])
    shown = menus(run)
    expect_equal(len(shown), 1, "one menu")
    menu = shown[0]
    (ctx.folder / "menu.txt").write_text(menu + "\n")
    lines = menu.split("\n")
    expect_equal(lines[0], HEADING * 3, "three headings above 19 entries")
    expect_equal(lines[1], "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   ",
                 "the VGA driver's first line")
    expect("g 311  640x480x16  VESA  " in menu, "the VESA modes follow")
    expect("BIOS  " not in menu, "no BIOS modes before a scan")
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 1, "the position as typed")
    expect_equal((r.number("text_columns"), r.number("text_rows")), (80, 50), "80 x 50 text")


@scenario("bios_video_ask_scan")
def _(ctx):
    # "scan" and the next entry typed at once: the entry after a scan reads them from the keyboard
    # buffer (only the 30-second prompt discards typed-ahead keys). This VGA BIOS has no text
    # modes from 0x14 on, so the scan adds none; it has switched modes and cleared the screen,
    # and an empty entry afterwards still brings the saved screen back.
    run = ask(ctx, [(PROMPT, ["ret"]), (ENTRY, typed("scan") + ["ret"])])
    shown = menus(run)
    expect_equal(len(shown), 2, "the menu again after the scan")
    expect_equal(shown[1], shown[0], "the same modes")
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 0x0F04, "an empty entry keeps the current mode")
    expect_equal((r.number("current_bios_mode"), r.number("text_columns"), r.number("text_rows")),
                 (3, 80, 25), "the scan ended in the mode it started from")
    expect("SeaBIOS" in screen_text(run), f"the saved screen came back:\n{screen_text(run)}")

    # A BIOS mode number through the driver's range: mode 1, 40 x 25.
    run = ask(ctx, [(PROMPT, ["ret"]), (ENTRY, typed("scan") + typed("101"))], name="bios101")
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 0x101, "requested_screen_mode")
    expect_equal((r.number("current_bios_mode"), r.number("text_columns"), r.number("text_rows")),
                 (1, 40, 25), "BIOS mode 1")


@scenario("bios_video_ask_undefined_number")
def _(ctx):
    again = "Undefined video mode number: abc\r\n" + PROMPT + "\r\n"
    run = ask(ctx, [(PROMPT, ["ret"]), (ENTRY, typed("abc")), (again, ["spc"])])
    expect(("abc\nUndefined video mode number: abc\n" + PROMPT) in run.console_text(),
           "the message, then the prompt again")
    expect_equal(run.report.hex("requested_screen_mode"), 0x0F04, "<SPACE> keeps the current mode")


@scenario("bios_video_ask_times_out")
def _(ctx):
    # 30 changes of the clock's seconds byte: about 30 seconds of real time under TCG too.
    run = ask(ctx, [], timeout=150)
    r = run.report
    expect_equal(r.hex("requested_screen_mode"), 0x0F04, "the current mode stays")
    expect_equal((r.number("current_bios_mode"), r.number("text_rows")), (3, 25), "mode 3, 25 rows")
    expect(28 <= run.seconds <= 120, f"the prompt waited about 30 seconds: {run.seconds:.1f} s")
    expect(HEADING not in run.console_text(), "no menu")
