#!/usr/bin/env python3
"""Keeps the README's commands true: runs the cheap ones and checks what the others name.

    check_readme_commands.py SOURCE_DIR BUILD_DIR CTEST

- Every `ctest --test-dir build...` selection, listed with -N, selects tests; each alternative
  of a -R pattern does too; and a selection that narrows the run without naming "emu" selects
  host tests only (no emulator scenario).
- Every `scripts/X --help` prints its help, exit status 0, without installing anything (it must
  not reach scripts/setup); every option the README gives a script is in that script's help.
- Every path the README names exists: build paths after the build (the fuzz script's own
  folders, build/fuzz*, excepted), source paths and globs in the checkout.
The README says `build` for the build folder; here it stands for BUILD_DIR.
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


def commands(text):
    """(origin, words) of every inline code span and every line of an indented code block."""
    found = []
    for span in re.findall(r"`([^`]+)`", text):
        found.append(span.replace("\n", " "))
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("    ") and line.strip():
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
        # One command a piece: "a && b" and "a; b" hold two.
        piece = []
        for word in words + ["&&"]:
            if word in ("&&", ";"):
                if piece:
                    result.append((command, piece))
                piece = []
            else:
                piece.append(word.rstrip(";"))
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
            if option not in out.stdout:
                failures.append(f"{script}: the README gives it {option}, its --help does not know it")


def check_paths(text, source, build, failures):
    for path in sorted(set(re.findall(r"(?<![\w./-])build/[\w./-]*", text))):
        path = path.rstrip(".")
        if path.startswith("build/fuzz"):
            continue  # made by scripts/fuzz, not by the build
        if not (build / path[len("build/"):]).exists():
            failures.append(f"the README names {path}; the build has no such file")
    tops = "|".join(re.escape(t) for t in SOURCE_TOP)
    for path in sorted(set(re.findall(rf"(?<![\w./-])(?:{tops})/[\w./*-]*", text))):
        path = path.rstrip(".")
        if PLACEHOLDER.search(path):
            continue
        if not glob.glob(str(source / path)):
            failures.append(f"the README names {path}; the checkout has no such file")
    for path in sorted(set(re.findall(r"(?<![\w.-])/usr/[\w./-]*\w", text))):
        if not Path(path).exists():
            failures.append(f"the README names {path}; this machine has no such file")


def main():
    source, build, ctest = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve(), sys.argv[3]
    text = (source / "README.md").read_text()
    failures = []
    helps, options = set(), {}
    with tempfile.TemporaryDirectory() as scratch:
        tree = Path(scratch) / "build"
        copy_test_tree(build, tree)
        count = 0
        for _, words in commands(text):
            if words[0] == "ctest":
                check_ctest(words, ctest, tree, failures)
                count += 1
            elif words[0].startswith("scripts/"):
                if words[1:] == ["--help"]:
                    helps.add(words[0])
                options.setdefault(words[0], set()).update(
                    w.split("=")[0] for w in words[1:] if w.startswith("--") and w != "--help")
    for script in sorted(helps):
        check_help(source, script, options.get(script, set()), failures)
    for script in sorted(set(options) - helps):
        if options[script]:
            failures.append(f"{script}: the README gives it options but never shows its --help")
    check_paths(text, source, build, failures)
    for failure in failures:
        print(f"README: {failure}")
    print(f"README: {count} ctest selections, {len(helps)} --help answers, paths checked: "
          f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
