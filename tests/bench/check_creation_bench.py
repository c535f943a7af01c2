#!/usr/bin/env python3
"""The creation benchmark gives figures only for jobs that end built.

Each case is a short run of the benchmark (no generated GiB, no many-files
data, one counted round):
  built    the built program folder: every summary line, exit status 0, run
           with the program's defaults;
  unbuilt  a copy whose tools archive lacks genisoimage, so no Create ISO job
           can end built: status 1, the job's reason, no figure;
  theirs   a work folder holding a file of the user's: refused, the file kept.
Needs root and a free loop device (the stand-in drive); skips (77) otherwise.

Usage: check_creation_bench.py <velno_creation_bench> <program folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile

SUMMARY = [
    "generated 0 GiB: Create ISO ratio ",
    "generated 0 GiB: Create USB ratio ",
    "road fixture: the job's fixed cost beyond the plain side, next job: Create ISO ",
    "road fixture: the job's fixed cost beyond the plain side, first job (boot-files cache emptied): Create ISO ",
    "load (1, 5, 15 minutes) at the start: ",
]


def run_bench(bench, work, program=None):
    env = dict(os.environ, VELNO_BENCH_MANY_MIB="0", VELNO_BENCH_RUNS="1")
    env.pop("VELNO_BENCH_ONLY", None)
    env.pop("VELNO_BENCH_UEFI", None)
    if program:
        env["VELNO_BENCH_PROGRAM"] = program
    return subprocess.run([bench, "0", os.path.join(work, "bench")], env=env, capture_output=True, text=True,
                          timeout=240)


def main():
    bench, shipped = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or not shutil.which("losetup"):
        print("skipped: the benchmark needs root and losetup")
        return 77
    failures = []
    with tempfile.TemporaryDirectory(prefix="velno-bench-check-") as work:
        r = run_bench(bench, work)
        if r.returncode != 0:
            failures.append(f"built: status {r.returncode}, stderr: {r.stderr.strip()[-2000:]}")
        for line in SUMMARY:
            if not any(l.startswith(line) for l in r.stdout.splitlines()):
                failures.append(f"built: no summary line starting {line!r}")
        if "differs from the program's defaults" in r.stdout:
            failures.append("built: the runs did not use the program's defaults")

        broken = os.path.join(work, "broken-program")
        os.mkdir(broken)
        for f in ("7z", "7z.so", "VELNO_1"):
            shutil.copy2(os.path.join(shipped, f), broken)
        shutil.copytree(os.path.join(shipped, "CFG"), os.path.join(broken, "CFG"))
        # 7z names an archive without an extension .7z: the member goes under that name.
        os.rename(os.path.join(broken, "VELNO_1"), os.path.join(broken, "tools.7z"))
        subprocess.run(["./7z", "d", "-bd", "-y", "tools.7z", "genisoimage"], cwd=broken, check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(os.path.join(broken, "tools.7z"), os.path.join(broken, "VELNO_1"))
        r = run_bench(bench, work, broken)
        if r.returncode != 1:
            failures.append(f"unbuilt: status {r.returncode}, not 1")
        if "benchmark failed: generated (0 GiB image): a Create ISO run: not built" not in r.stderr:
            failures.append(f"unbuilt: no reason on standard error: {r.stderr.strip()[-2000:]}")
        elif "genisoimage" not in r.stderr:
            failures.append(f"unbuilt: the reason does not name genisoimage: {r.stderr.strip()[-2000:]}")
        if "ratio" in r.stdout:
            failures.append("unbuilt: a figure was printed")
        # A folder holding files of the user's is refused, not emptied.
        theirs = os.path.join(work, "theirs")
        os.mkdir(theirs)
        with open(os.path.join(theirs, "notes.txt"), "w") as f:
            f.write("the user's\n")
        r = subprocess.run([bench, "0", theirs], env=dict(os.environ, VELNO_BENCH_MANY_MIB="0"),
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 1 or "not the bench's" not in r.stderr:
            failures.append(f"foreign work folder: status {r.returncode}, stderr: {r.stderr.strip()[-500:]}")
        if not os.path.exists(os.path.join(theirs, "notes.txt")):
            failures.append("foreign work folder: the user's file is gone")
    leftover = subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout
    if "velno-bench-check-" in leftover:
        failures.append("a loop device of the benchmark stayed attached")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
