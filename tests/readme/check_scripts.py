#!/usr/bin/env python3
"""The scripts' exit statuses and what they say, one row a case a user meets.

    check_scripts.py SOURCE_DIR

Each row runs one script of a scratch copy of scripts/ (so nothing touches the checkout's
build/) with a PATH of stand-ins for the programs the scripts hand work to (dpkg-query,
apt-get, sudo, id, cmake, qemu-system-i386, a fuzz program) and of the plain tools they use.
Every stand-in logs its call, so a row also says what must not have run: an argument refused
with exit status 2, for one, runs nothing at all. The last rows configure the fuzz project for
real and read the harness's --help.
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SCRIPTS = ("setup", "run", "test", "fuzz", "bench")
PLAIN_TOOLS = ("bash", "env", "dirname", "basename", "grep", "awk", "cat", "ls", "find", "sort",
               "mkdir", "tail", "cut", "nproc", "python3", "rm", "sed", "head", "tr")

# The stand-ins: each appends "NAME ARGS" to $FAKE_LOG, then does what the row's variables say.
STAND_INS = {
    "dpkg-query": 'if [ -z "$FAKE_MISSING" ]; then echo "install ok installed"; fi',
    "apt-get": 'exit "${FAKE_APT_STATUS:-0}"',
    "sudo": 'case "$1" in -n|-v) exit "${FAKE_SUDO_STATUS:-1}" ;; esac; exec "$@"',
    "id": 'echo "${FAKE_UID:-0}"',
    "cmake": 'case " $* " in *" --build "*) if [ -n "$FAKE_BUILD_FAILS" ]; then '
             'echo "make: *** [all] Error 2" >&2; exit 1; fi ;; esac',
}
# QEMU with a firmware file that is not there, as after a broken install: the real one where it
# is installed, else its words.
REAL_QEMU = shutil.which("qemu-system-i386")
STAND_INS["qemu-system-i386"] = f'exec "{REAL_QEMU}" "$@" -bios /nonexistent/bios-256k.bin' if REAL_QEMU else \
    "echo \"qemu: could not load PC BIOS '/nonexistent/bios-256k.bin'\" >&2; exit 1"
# A fuzz program as the replay calls it: libFuzzer names each input it runs, and fails on one
# whose text is "crash".
FUZZ_PROGRAM = 'for input; do echo "Running: $input"; if [ "$(cat "$input")" = crash ]; then ' \
               'echo "==1==ERROR: deadly signal"; exit 1; fi; done'


def stand_in(folder, name, body):
    path = folder / name
    path.write_text(f'#!/bin/sh\necho "{name} $*" >> "$FAKE_LOG"\n{body}\n')
    path.chmod(0o755)


def scratch_tree(source, top, seeds):
    """A copy of scripts/ with the harness beside it, an image, a configured build/ and one fuzz
    target "fake" whose seeds are the given texts."""
    shutil.copytree(source / "scripts", top / "scripts")
    (top / "tests/emu").mkdir(parents=True)
    (top / "tests/emu/harness.py").symlink_to(source / "tests/emu/harness.py")
    (top / "build/fuzz").mkdir(parents=True)
    (top / "build/CMakeCache.txt").write_text("")
    (top / "build/orvex.img").write_bytes(bytes(0x4000))
    (top / "fuzz/fake/seeds_fake").mkdir(parents=True)
    (top / "fuzz/fake/CMakeLists.txt").write_text("")
    for n, text in enumerate(seeds):
        (top / f"fuzz/fake/seeds_fake/seed{n}").write_text(text)
    stand_in(top / "build/fuzz", "fuzz_fake", FUZZ_PROGRAM)
    (top / "build/fuzz/fuzz_targets.tsv").write_text("build/fuzz/fuzz_fake\tfuzz/fake/seeds_fake\n")


# (what the row shows, script and arguments, the row's variables, stand-ins left out, exit
#  status, texts the output holds, programs or options no call may name; "*" for no call at all)
ROWS = [
    *[(f"{s} -h prints its usage at once", [s, "-h"], {}, (), 0, [f"scripts/{s}"], ["*"]) for s in SCRIPTS],
    *[(f"{s} refuses an unknown argument at once", [s, "--bogus"], {}, (), 2, ["--bogus", "see --help"], ["*"])
      for s in SCRIPTS],
    ("fuzz refuses a stray argument behind the seconds", ["fuzz", "0", "--bogus"], {}, (), 2,
     ["unknown argument --bogus"], ["*"]),
    ("fuzz refuses a second number", ["fuzz", "1", "2"], {}, (), 2, ["unknown argument 2"], ["*"]),
    ("run: the set-up fails, exit 3", ["run"], {"FAKE_MISSING": "1", "FAKE_APT_STATUS": "100"}, (), 3,
     ["run: the set-up failed"], ["cmake", "qemu-system-i386"]),
    ("run: the build fails, exit 4", ["run"], {"FAKE_BUILD_FAILS": "1"}, (), 4,
     ["Error 2", "run: the build failed"], ["qemu-system-i386"]),
    ("run: QEMU fails before the kernel reports: its own words are shown", ["run"], {}, (), 1,
     ["exit status 1 before the probe kernel reported", "could not load PC BIOS '/nonexistent/bios-256k.bin'",
      "the probe kernel did not report success"], []),
    ("run: QEMU is not there to start", ["run"], {}, ("qemu-system-i386",), 1,
     ["cannot start qemu-system-i386: No such file or directory", "the probe kernel did not report success"], []),
    ("setup: not root, sudo refuses without a terminal: how to install as root",
     ["setup"], {"FAKE_MISSING": "1", "FAKE_UID": "1000"}, (), 1,
     ["sudo did not run a command as root", 'as root, run "apt-get update && apt-get install'], ["apt-get"]),
    ("setup: not root and no sudo: how to install as root", ["setup"], {"FAKE_MISSING": "1", "FAKE_UID": "1000"},
     ("sudo",), 1, ["sudo is not installed", 'as root, run "apt-get update && apt-get install'], ["apt-get"]),
    ("setup: not root, sudo lets the user: installs through it", ["setup"],
     {"FAKE_MISSING": "1", "FAKE_UID": "1000", "FAKE_SUDO_STATUS": "0"}, (), 0, ["setup: installing"], []),
    ("fuzz: every seed passes its replay", ["fuzz", "0"], {"SEEDS": "fine,also fine"}, (), 0,
     ["replayed 2 seeds over 1 programs, no failure"], []),
    ("fuzz: a seed fails its replay, nothing explores", ["fuzz", "1"], {"SEEDS": "fine,crash"}, (), 1,
     ["fuzz_fake FAILED on its seed fuzz/fake/seeds_fake/seed1 (replay)", "a seed fails"], ["-max_total_time"]),
]


def run_row(source, row, failures):
    shown, command, variables, left_out, status, texts, never = row
    with tempfile.TemporaryDirectory() as scratch:
        top = Path(scratch) / "orvex"
        scratch_tree(source, top, variables.get("SEEDS", "fine").split(","))
        bin_folder = Path(scratch) / "bin"
        bin_folder.mkdir()
        for tool in PLAIN_TOOLS:
            found = shutil.which(tool)
            if found:
                (bin_folder / tool).symlink_to(found)
        for name, body in STAND_INS.items():
            if name not in left_out:
                stand_in(bin_folder, name, body)
        log = Path(scratch) / "calls.log"
        log.write_text("")
        # TMPDIR: the harness's run folder lands in the scratch folder too.
        env = {"PATH": str(bin_folder), "HOME": scratch, "TMPDIR": scratch, "FAKE_LOG": str(log), "LC_ALL": "C",
               **{k: v for k, v in variables.items() if k.startswith("FAKE_")}}
        out = subprocess.run([str(top / "scripts" / command[0]), *command[1:]], capture_output=True,
                             text=True, env=env, timeout=60, stdin=subprocess.DEVNULL)
        output = out.stdout + out.stderr
        calls = log.read_text().splitlines()
    problems = []
    if out.returncode != status:
        problems.append(f"exit status {out.returncode}, expected {status}")
    problems += [f"does not say {text!r}" for text in texts if text not in output]
    for name in never:
        named = lambda words: words[0] == name if not name.startswith("-") else \
            any(w.split("=")[0] == name for w in words)
        called = [c for c in calls if name == "*" or named(c.split())]
        if called:
            problems.append(f"ran {called[0]!r}")
    if problems:
        failures.append(f"scripts/{' '.join(command)} ({shown}): {'; '.join(problems)}\n--- its output:\n"
                        f"{output.rstrip()}")


def check_seed_folder_of_no_target(source, failures):
    """The fuzz project's configure step stops on a seed folder that no target claims."""
    with tempfile.TemporaryDirectory() as scratch:
        top = Path(scratch) / "orvex"
        top.mkdir()
        for entry in source.iterdir():
            if entry.name not in ("fuzz", "build"):
                (top / entry.name).symlink_to(entry)
        (top / "fuzz").mkdir()
        for entry in (source / "fuzz").iterdir():
            (top / "fuzz" / entry.name).symlink_to(entry)

        def configure():
            return subprocess.run(["cmake", "-S", str(top / "fuzz"), "-B", str(Path(scratch) / "build"),
                                   "-DCMAKE_CXX_COMPILER=clang++"], capture_output=True, text=True, timeout=240)

        clean = configure()
        if clean.returncode != 0:
            failures.append(f"the fuzz project does not configure as committed:\n{clean.stderr.strip()}")
            return
        (top / "fuzz/stray/seeds_gone").mkdir(parents=True)
        (top / "fuzz/stray/seeds_gone/input").write_text("x")
        stray = configure()
        said = "holds the seeds of no fuzz target"
        if stray.returncode == 0 or said not in " ".join(stray.stderr.split()):
            failures.append(f"configure with fuzz/stray/seeds_gone: exit status {stray.returncode}, expected "
                            f"a stop saying {said!r}:\n{stray.stderr.strip()}")


def check_harness_help(source, failures):
    harness = source / "tests/emu/harness.py"
    top = subprocess.run([sys.executable, harness, "--help"], capture_output=True, text=True, timeout=60)
    wanted = {"--help": (top, ["reads back what the probe kernel reports.",
                               "name the scenarios of a file", "run one scenario"])}
    for command in ("list", "run"):
        out = subprocess.run([sys.executable, harness, command, "--help"], capture_output=True, text=True,
                             timeout=60)
        wanted[f"{command} --help"] = (out, ["a scenario file"])
    for shown, (out, texts) in wanted.items():
        missing = [t for t in texts if t not in " ".join(out.stdout.split())]
        if out.returncode != 0 or missing:
            failures.append(f"harness.py {shown}: exit status {out.returncode}, lacks {missing}:\n{out.stdout}")


def main():
    source = Path(sys.argv[1]).resolve()
    failures = []
    for row in ROWS:
        run_row(source, row, failures)
    check_seed_folder_of_no_target(source, failures)
    check_harness_help(source, failures)
    for failure in failures:
        print(f"scripts: {failure}")
    print(f"scripts: {len(ROWS)} rows, the fuzz configure check and the harness's help: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
