#!/usr/bin/env python3
"""Start-up with a large catalogue: the time from starting VELNO to its main
window being shown, with the shipped catalogues and with 5,000 generated items
(1,250 in each of the Antivirus, Utility and Linux catalogues and the Extra
list), medians of alternating runs. Prints both and their ratio (goal: at most
1.5). Run under Xvfb:

    xvfb-run -a -s "-screen 0 1024x768x24" bench/start/start_bench.py \
        --program-dir build/VELNO --cipher-tool build/tools/velno-cipher [--runs 5]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

TITLE = "VELNO 4.0.0"
PER_LIST = 1250
DATE = "2024-05-01-10:30"


def enc_text(tool, text):
    return subprocess.run([tool, "encipher-text", "data", text], check=True, capture_output=True,
                          text=True).stdout.strip()


def write_catalogue(tool, path, root, prefix, rules):
    lines = ['<?xml version="1.0" encoding="utf-8"?>', f'<{root} date="{DATE}">']
    for n in range(PER_LIST):
        ident = f"s-{prefix}-{n:05d}-01"
        lines.append(f'  <software ID="{ident}" derivata="Rescue_Kernel_DER" disp="ui" name="{prefix} item {n}" '
                     f'nameISO="{prefix}-{n}-*.iso" supporto="wl" version="1.{n % 10}">')
        lines.append("    <regole>")
        for name, value in rules:
            lines.append(f'      <regola name="{name}">{value}</regola>')
        lines.append("    </regole>")
        lines.append("    <infos>")
        lines.append(f"      <info name=\"TextHelp\">Generated item {n} for the start-up benchmark</info>")
        lines.append(f"      <info name=\"LinkDownload\">http://downloads.velno.example/{prefix}-{n}-1.iso</info>")
        lines.append(f"      <info name=\"Categoria\">Group {n % 17}</info>")
        lines.append("    </infos>")
        lines.append("  </software>")
    lines.append(f"</{root}>")
    plain = path + ".plain"
    with open(plain, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run([tool, "encipher-file", "data", plain, path], check=True)
    os.remove(plain)


def make_folder(source, tool, large):
    tmp = tempfile.mkdtemp(prefix="velno-start-bench-")
    pf = os.path.join(tmp, "VELNO")
    shutil.copytree(source, pf, symlinks=True)
    with open(os.path.join(pf, "CFG/VELNO.ini"), "w") as f:
        f.write("[Settings]\nUEFI=GRUB2\n")
    if large:
        rules = [("DirEstrazione", enc_text(tool, "benchdir")), ("Uninstall", enc_text(tool, "DirEstrazione"))]
        for name, root, prefix in (("ZAM_AVR.xml", "antivirus", "av"), ("ZAM_UTI.xml", "utility", "ut"),
                                   ("ZAM_LNX.xml", "linux", "lnx"), ("ZAM_EXT.xml", "extra", "ext")):
            write_catalogue(tool, os.path.join(pf, "CFG", name), root, prefix, rules)
    return tmp, pf


def start_time(pf):
    env = dict(os.environ, VELNO_WEB_ROOT="http://127.0.0.1:9", VELNO_PING_HOST="127.0.0.1")
    env.pop("LANG", None)
    begin = time.monotonic()
    proc = subprocess.Popen([os.path.join(pf, "VELNO")], cwd=pf, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + TITLE + "$"],
                       check=True, capture_output=True, timeout=60)
        return time.monotonic() - begin
    finally:
        proc.kill()
        proc.wait()


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--program-dir", required=True)
    a.add_argument("--cipher-tool", required=True)
    a.add_argument("--runs", type=int, default=5)
    args = a.parse_args()
    folders = [make_folder(args.program_dir, args.cipher_tool, large) for large in (False, True)]
    try:
        start_time(folders[0][1])  # warm the page cache
        times = ([], [])
        for _ in range(args.runs):
            for i, (_, pf) in enumerate(folders):
                times[i].append(start_time(pf))
        shipped, large = statistics.median(times[0]), statistics.median(times[1])
        print(f"start with the shipped catalogues: {shipped:.2f} s")
        print(f"start with 5,000 items:            {large:.2f} s")
        print(f"ratio: {large / shipped:.2f} (goal: at most 1.5)")
    finally:
        for tmp, _ in folders:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
