#!/usr/bin/env python3
"""The creation benchmark gives figures only for jobs that end built.

Each case is a short run of the benchmark (no generated GiB, no many-files
data, one counted round):
  built    the built program folder: every summary line, exit status 0, run
           with the program's defaults; on the slow stand-in drive (throttled
           to 10 MB/s here) the runs end built and the drive wrote no faster
           than its throttle;
  unbuilt  a copy whose tools archive lacks genisoimage, so no Create ISO job
           can end built: status 1, the job's reason, no figure;
  killed   the benchmark killed (SIGKILL) once its slow drive is up: its loop
           devices, mounts and daemon go with it;
  theirs   a work folder holding a file of the user's: refused, the file kept.
Needs root, free loop devices, FUSE and qemu-storage-daemon (the stand-in
drives); skips (77) otherwise. After every case no loop device, mount or
daemon of the benchmark is left.

Usage: check_creation_bench.py <velno_creation_bench> <program folder>
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# The slow drive's rate in the short run: low enough that its 20 MB take two
# seconds, so that a throttle that does not hold shows.
SLOW_MBPS = 10

SUMMARY = [
    "generated 0 GiB: Create ISO ratio ",
    "generated 0 GiB: Create USB ratio ",
    "generated 0 GiB on the slow drive (10 MB/s): Create USB ratio ",
    "generated 0 GiB on the slow drive (10 MB/s): against the drive's limit: job ",
    "generated 0 GiB on the slow drive (10 MB/s): the throttle held (highest write rate of a run ",
    "road fixture: the job's fixed cost beyond the plain side, next job: Create ISO ",
    "road fixture: the job's fixed cost beyond the plain side, first job (boot-files cache emptied): Create ISO ",
    "road fixture, next job: Create ISO steps (median ms): temporary folder ",
    "road fixture, next job: Create USB steps (median ms): job log ",
    "road fixture, first job: Create ISO steps (median ms): temporary folder ",
    "road fixture, first job: Create USB steps (median ms): job log ",
    "load (1, 5, 15 minutes) at the start: ",
]


def bench_env():
    env = dict(os.environ, VELNO_BENCH_MANY_MIB="0", VELNO_BENCH_RUNS="1", VELNO_BENCH_SLOW_GIB="0",
               VELNO_BENCH_SLOW_MANY_MIB="0", VELNO_BENCH_SLOW_MBPS=str(SLOW_MBPS))
    for key in ("VELNO_BENCH_ONLY", "VELNO_BENCH_UEFI", "VELNO_BENCH_KEEP"):
        env.pop(key, None)
    return env


def run_bench(bench, work, program=None):
    env = bench_env()
    if program:
        env["VELNO_BENCH_PROGRAM"] = program
    return subprocess.run([bench, "0", os.path.join(work, "bench")], env=env, capture_output=True, text=True,
                          timeout=240)


def attached(stderr):
    """The loop devices that a run of the bench says it attached, each with its backing file."""
    return re.findall(r"^loop device (/dev/loop[0-9]+): (.*)$", stderr, re.M)


def leftovers(work, loops=()):
    """What the benchmark left behind in work: loop devices (also those of loops, the
    (device, file) pairs it attached, whose files other programs may not see by name),
    mounts, daemons."""
    found = [l for l in subprocess.run(["losetup", "-a"], capture_output=True, text=True).stdout.splitlines()
             if work in l]
    for device, file in loops:
        try:
            with open(f"/sys/block/{os.path.basename(device)}/loop/backing_file") as f:
                backing = f.read().strip()
        except OSError:
            continue  # detached
        # Still attached to the bench's file (or to one that no longer has a name here).
        if backing in (file, "/") or work in backing or backing.endswith((" (deleted)", "slowdisk.raw")):
            found.append(f"{device} still attached ({backing})")
    with open("/proc/self/mountinfo") as f:
        found += [l.strip() for l in f if work in l]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "qemu-storage-daemon" in cmd and work in cmd:
            found.append(f"process {pid}: {cmd}")
    return found


def wait_for(condition, seconds):
    """Polls condition until it holds or seconds pass; its last value."""
    end = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


def killed_case(bench, work):
    """The bench killed while its slow drive is up leaves nothing behind."""
    folder = os.path.join(work, "killed")
    log = os.path.join(work, "killed.stderr")
    with open(log, "w") as err:
        p = subprocess.Popen([bench, "0", folder], env=bench_env(), stdout=subprocess.DEVNULL, stderr=err)
    try:
        up = wait_for(lambda: any("qemu-storage-daemon" in l for l in leftovers(folder))
                      and len(attached(open(log).read())) == 2, 120)
    finally:
        p.kill()
        p.wait()
    if not up:
        return ["killed: the slow drive's daemon and loop device never came up"]
    loops = attached(open(log).read())
    if not wait_for(lambda: not leftovers(folder, loops), 30):
        return [f"killed: left behind: {l}" for l in leftovers(folder, loops)]
    return []


def main():
    bench, shipped = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or not shutil.which("losetup") or not shutil.which("qemu-storage-daemon") \
            or not os.path.exists("/dev/fuse"):
        print("skipped: the benchmark needs root, losetup, /dev/fuse and qemu-storage-daemon")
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
        # The bench fails by itself when a run outran the throttle; this also
        # catches a bench whose own check went wrong (no throttle at all
        # writes many times the rate). The throttle lets a tenth of a second's
        # bytes and 1 MiB through at once, as the bench's own check allows:
        # over a short run of the small selection that is a few percent above
        # the rate, more when the job is quick.
        held = re.search(r"the throttle held \(highest write rate of a run ([0-9.]+) MB/s\)", r.stdout)
        if held and not 0 < float(held.group(1)) <= SLOW_MBPS * 1.25:
            failures.append(f"built: the slow drive wrote at {held.group(1)} MB/s, above its {SLOW_MBPS} MB/s")
        if len(attached(r.stderr)) != 2:
            failures.append(f"built: not two stand-in drives attached: {attached(r.stderr)}")
        failures += [f"built: left behind: {l}" for l in leftovers(work, attached(r.stderr))]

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
        failures += [f"unbuilt: left behind: {l}" for l in leftovers(work, attached(r.stderr))]
        failures += killed_case(bench, work)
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
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
