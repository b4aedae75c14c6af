#!/usr/bin/env python3
"""Keeps the README's commands true: runs the cheap ones and checks what the others name.

    check_readme_commands.py SOURCE_DIR BUILD_DIR CTEST

It reads README.md and every docs/*.md ("the documents").
- Every `ctest --test-dir build...` selection, listed with -N, selects tests; each alternative
  of a -R pattern does too; and a selection that narrows the run without naming "emu" selects
  host tests only (no emulator scenario).
- Every `scripts/X --help` prints its help, exit status 0, without installing anything (it must
  not reach scripts/setup); every option the documents give a script is a whole word of that
  script's help.
- Every path the documents name exists: build paths after the build (the fuzz script's own
  folders, build/fuzz*, excepted), source paths and globs in the checkout ($ORVEX/ stands for
  the checkout), the documents' links, and the machine's files under /usr. The firmware files
  the emulator tests use (tests/emu/harness.py) are a need, as for those tests: on a machine
  without them the check ends as skipped (exit status 77), unless something else failed.
- The README's "Packing your own kernel" is followed as written: its files are written to a
  scratch folder, its commands run there (every boot in QEMU excepted), each text quoted in a
  command's comment is in their output, and the output it shows matches what they print
  (numbers, the version text and user@host aside).
The documents say `build` for the build folder; here it stands for BUILD_DIR.
"""
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE_TOP = ("common", "decompressor", "setup16", "entry32", "uefi_stub", "tools", "tests",
              "bench", "fuzz", "scripts", "cmake", ".ci")
PLACEHOLDER = re.compile(r"(?<![A-Za-z])[A-Z]{3,}(?![a-z])")  # FILE.py, OWNER.py, seeds_NAME
SKIPPED = 77  # ctest's SKIP_RETURN_CODE for this test
RECIPE_HEADING = "## Packing your own kernel"


def commands(text):
    """(origin, words, comment) of every inline code span and every line of an indented code
    block; the comment of a block line goes on in the comment-only lines under it. The comment
    belongs to the line's last command."""
    found = []
    for span in re.findall(r"`([^`]+)`", text):
        found.append(span.replace("\n", " "))
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("    ") and line.strip():
            if line.strip().startswith("#") and i and lines[i - 1].startswith("    ") and found:
                found[-1] += " " + line.strip()
                i += 1
                continue
            while line.endswith("\\") and i + 1 < len(lines):  # continued on the next line
                i += 1
                line = line[:-1] + " " + lines[i].strip()
            found.append(line.strip())
        i += 1
    result = []
    for command in found:
        try:
            words = shlex.split(command, comments=True)
        except ValueError:  # prose with a lone quote: names no command
            continue
        comment = re.split(r"(?:^|\s)#", command, maxsplit=1)[1:]
        # One command a piece: "a && b" and "a; b" hold two.
        pieces, piece = [], []
        for word in words + ["&&"]:
            if word in ("&&", ";"):
                if piece:
                    pieces.append(piece)
                piece = []
            else:
                piece.append(word.rstrip(";"))
        for n, piece in enumerate(pieces):
            result.append((command, piece, comment[0] if comment and n == len(pieces) - 1 else ""))
    return result


def copy_test_tree(build, target):
    """The build's CTestTestfile.cmake files, so that listing writes no log into the build a
    running ctest is writing into (their add_test and include lines use absolute paths)."""
    pending = [Path(".")]
    while pending:
        relative = pending.pop()
        source = build / relative / "CTestTestfile.cmake"
        if not source.exists():
            continue
        (target / relative).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target / relative / "CTestTestfile.cmake")
        for sub in re.findall(r'subdirs\("([^"]+)"\)', source.read_text()):
            pending.append(relative / sub)


def alternatives(pattern):
    """The top-level alternatives of a regular expression ("a|b(c|d)" -> "a", "b(c|d)")."""
    parts, depth, current, escaped = [], 0, "", False
    for ch in pattern:
        if escaped:
            current, escaped = current + ch, False
            continue
        if ch == "\\":
            escaped = True
        elif ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "|" and depth == 0:
            parts.append(current)
            current = ""
            continue
        current += ch
    return parts + [current]


def check_ctest(words, ctest, tree, failures):
    shown = " ".join(words)
    args = list(words[1:])
    if "--test-dir" not in args:
        failures.append(f"{shown}: no --test-dir")
        return
    at = args.index("--test-dir")
    folder = args[at + 1]
    if folder != "build" and not folder.startswith("build/"):
        failures.append(f"{shown}: --test-dir is not in the build")
        return
    args[at + 1] = str(tree / folder[len("build"):].lstrip("/"))

    def selected(selection):
        out = subprocess.run([ctest, *selection, "--show-only=json-v1"], capture_output=True,
                             text=True, timeout=120)
        if out.returncode != 0:
            failures.append(f"{shown}: ctest failed: {out.stderr.strip()}")
            return []
        return [t["name"] for t in json.loads(out.stdout).get("tests", [])]

    names = selected(args)
    if not names:
        # Scenarios are registered only when the build has what they need; with none at all
        # (no emulator installed) a selection of scenarios is not the README's fault.
        if not (any("emu" in w for w in words) and not selected(["--test-dir", str(tree), "-L", "emu"])):
            failures.append(f"{shown}: selects no test")
        return
    if "-R" in args:
        at = args.index("-R")
        parts = alternatives(args[at + 1])
        for part in parts if len(parts) > 1 else []:
            if not selected(args[:at + 1] + [part] + args[at + 2:]):
                failures.append(f"{shown}: its alternative '{part}' selects no test")
    narrows = folder != "build" or any(a in ("-R", "-L", "-E", "-LE") for a in args)
    if narrows and not any("emu" in w for w in words):
        scenarios = [n for n in names if n.startswith("emu.")]
        if scenarios:
            failures.append(f"{shown}: meant for host tests, selects {len(scenarios)} emulator "
                            f"scenarios ({scenarios[0]}, ...) and {len(names) - len(scenarios)} host tests")


def check_help(source, script, options, failures):
    """scripts/X --help answers at once: it installs nothing (scripts/setup is never reached),
    and knows every option the README gives the script."""
    with tempfile.TemporaryDirectory() as fake:
        marker = Path(fake) / "installer-called"
        for tool in ("dpkg-query", "apt-get", "sudo"):
            # Says "installed" so that even a script that does reach setup installs nothing.
            (Path(fake) / tool).write_text(f"#!/bin/sh\necho \"$0 $*\" >> {marker}\n"
                                           "echo 'install ok installed'\n")
            (Path(fake) / tool).chmod(0o755)
        env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}")
        out = subprocess.run([str(source / script), "--help"], capture_output=True, text=True,
                             env=env, timeout=60, stdin=subprocess.DEVNULL)
        if out.returncode != 0 or not out.stdout.strip():
            failures.append(f"{script} --help: exit status {out.returncode}, "
                            f"{len(out.stdout)} bytes of help")
        if marker.exists():
            failures.append(f"{script} --help runs scripts/setup before answering "
                            f"({marker.read_text().splitlines()[0]})")
        for option in sorted(options):
            if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", out.stdout):
                failures.append(f"{script}: the documents give it {option}, its --help does not know it")


def firmware_files(source):
    """The machine files the emulator tests need (their "ovmf" need)."""
    return set(re.findall(r'Path\("(/usr/[^"]+)"\)', (source / "tests/emu/harness.py").read_text()))


def check_paths(name, text, source, build, failures, skipped):
    text = re.sub(r"\$ORVEX/", "", text)  # the documents' name for the checkout
    for path in sorted(set(re.findall(r"(?<![\w./-])build/[\w./-]*", text))):
        path = path.rstrip(".")
        if path.startswith("build/fuzz"):
            continue  # made by scripts/fuzz, not by the build
        if not (build / path[len("build/"):]).exists():
            failures.append(f"{name} names {path}; the build has no such file")
    tops = "|".join(re.escape(t) for t in SOURCE_TOP)
    for path in sorted(set(re.findall(rf"(?<![\w./-])(?:{tops})/[\w./*-]*", text))):
        path = path.rstrip(".")
        if PLACEHOLDER.search(path):
            continue
        if not glob.glob(str(source / path)):
            failures.append(f"{name} names {path}; the checkout has no such file")
    firmware = firmware_files(source)
    for path in sorted(set(re.findall(r"(?<![\w.-])/usr/[\w./-]*\w", text))):
        if Path(path).exists():
            continue
        if path in firmware:
            skipped.add(path)
        else:
            failures.append(f"{name} names {path}; this machine has no such file")
    document = source / name
    for link in sorted(set(re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text))):
        if not (document.parent / link).exists():
            failures.append(f"{name} links to {link}; the checkout has no such file")


def code_blocks(text):
    """(intro, lines) of every indented code block: intro is the last text line before it."""
    blocks, intro, current = [], "", None
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("    "):
            if current is None:
                current = []
                blocks.append((intro, current))
            current.append(line[4:])
        elif not line.strip() and current is not None and i + 1 < len(lines) and lines[i + 1].startswith("    "):
            current.append("")
        else:
            current = None
            if line.strip():
                intro = line
    return blocks


def shape(line):
    """A printed line without what differs from kernel to kernel and machine to machine."""
    line = re.sub(r'version "[^"]*"', 'version "..."', line.strip())
    line = re.sub(r"0x[0-9A-Fa-f]+", "0x?", line)
    return re.sub(r"[0-9]+", "#", line)


def check_recipe(text, source, build, failures):
    """Follows "Packing your own kernel" in a scratch folder, as a newcomer would."""
    if RECIPE_HEADING not in text:
        failures.append(f"README.md has no section \"{RECIPE_HEADING[3:]}\"")
        return
    section = text[text.index(RECIPE_HEADING):]
    section = section[:section.find("\n## ", 1) if "\n## " in section[1:] else len(section)]
    files, scripts, shown = {}, [], []
    for intro, lines in code_blocks(section):
        named = re.search(r"`([\w.-]+)`:$", intro.strip())
        if named:
            files[named.group(1)] = "\n".join(lines) + "\n"
        elif any("qemu-system" in line for line in lines):
            continue  # boots: the emulator scenarios cover the roads
        elif re.match(r"[\w-]+: ", lines[0]):
            shown.extend(line for line in lines if line.strip())
        else:
            scripts.append("\n".join(lines))
    if not scripts:
        failures.append("README.md: \"Packing your own kernel\" shows no commands")
        return
    with tempfile.TemporaryDirectory() as scratch:
        # $ORVEX: the checkout, with the build folder where the build really is.
        orvex = Path(scratch) / "orvex"
        orvex.mkdir()
        for entry in source.iterdir():
            if entry.name != "build":
                (orvex / entry.name).symlink_to(entry)
        (orvex / "build").symlink_to(build)
        work = Path(scratch) / "mykernel"
        work.mkdir()
        for file, content in files.items():
            (work / file).write_text(content)
        output = ""
        for script in scripts:
            out = subprocess.run(["bash", "-e", "-c", script], cwd=work, capture_output=True, text=True,
                                 env=dict(os.environ, ORVEX=str(orvex)), timeout=120)
            output += out.stdout + out.stderr
            if out.returncode != 0:
                failures.append("README.md: \"Packing your own kernel\" fails as written (exit status "
                                f"{out.returncode}):\n{script}\n--- its output:\n{output.rstrip()}")
                return
        for script in scripts:
            for quoted in re.findall(r'#[^\n]*?"([^"]+)"', script):
                if quoted not in output:
                    failures.append(f"README.md: \"Packing your own kernel\" says \"{quoted}\"; its commands "
                                    f"print:\n{output.rstrip()}")
        printed = {shape(line) for line in output.splitlines()}
        for line in shown:
            if shape(line) not in printed:
                failures.append(f"README.md: \"Packing your own kernel\" shows \"{line.strip()}\"; its "
                                f"commands print:\n{output.rstrip()}")


def main():
    source, build, ctest = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve(), sys.argv[3]
    documents = {"README.md": (source / "README.md").read_text()}
    for path in sorted((source / "docs").glob("*.md")):
        documents[f"docs/{path.name}"] = path.read_text()
    failures, skipped = [], set()
    helps, options = set(), {}
    count = 0
    with tempfile.TemporaryDirectory() as scratch:
        tree = Path(scratch) / "build"
        copy_test_tree(build, tree)
        for text in documents.values():
            for _, words, comment in commands(text):
                if words[0] == "ctest":
                    check_ctest(words, ctest, tree, failures)
                    count += 1
                elif words[0].startswith("scripts/"):
                    if words[1:] == ["--help"]:
                        helps.add(words[0])
                    # Its options, and those its comment says it takes.
                    given = {w.split("=")[0] for w in words[1:] if w.startswith("--")}
                    given |= set(re.findall(r"(?<![\w-])--[a-z][\w-]*", comment))
                    options.setdefault(words[0], set()).update(given - {"--help"})
    for script in sorted(helps):
        check_help(source, script, options.get(script, set()), failures)
    for script in sorted(set(options) - helps):
        if options[script]:
            failures.append(f"{script}: the documents give it options but never show its --help")
    for name, text in documents.items():
        check_paths(name, text, source, build, failures, skipped)
    check_recipe(documents["README.md"], source, build, failures)
    for failure in failures:
        print(f"README: {failure}")
    print(f"README: {len(documents)} documents, {count} ctest selections, {len(helps)} --help answers, "
          f"paths and the own-kernel recipe checked: {len(failures)} problems")
    if failures:
        return 1
    if skipped:
        print(f"README: skipped: this machine lacks the firmware the emulator tests need "
              f"({', '.join(sorted(skipped))}); scripts/setup installs it")
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
