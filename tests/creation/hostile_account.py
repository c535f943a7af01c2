#!/usr/bin/env python3
"""Another account at work in its own folders while a root job runs.

Run as that account (the tests start it through setpriv as nobody). Until the
stop file appears, it keeps exchanging every entry it can change for a link of
its own, and back: each name in the given folders, and each folder itself
(their parent is the account's too). A link leads to one of root's folders
(ROOTS, separated by ":"; some closed to the account, some it may read but
not change), or to root's entry of the same name there where one exists, so
a job that follows one reaches root's files. It prints how many exchanges it
made.

    hostile_account.py STOPFILE ROOTS FOLDER...
"""
import ctypes
import os
import random
import sys
import time

AT_FDCWD = -100
RENAME_EXCHANGE = 2
libc = ctypes.CDLL(None, use_errno=True)


def exchange(a, b):
    return libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) == 0


def target_for(root, name, known):
    return os.path.join(root, name) if name in known else root


def main():
    stop, roots, folders = sys.argv[1], sys.argv[2].split(":"), sys.argv[3:]
    # The account cannot list a root-only folder: the test names the entries
    # of root's folders in the file known beside the stop file.
    known = set()
    try:
        with open(stop + ".known") as f:
            known = {line.strip() for line in f if line.strip()}
    except OSError:
        pass
    swaps = 0
    deadline = time.monotonic() + 900
    rng = random.Random(os.getpid())
    while not os.path.exists(stop) and time.monotonic() < deadline:
        places = []
        for folder in folders:
            places.append(folder)
            try:
                places += [os.path.join(folder, n) for n in os.listdir(folder) if not n.endswith(".hostile")]
            except OSError:
                pass
        rng.shuffle(places)
        for place in places:
            link = place + ".hostile"
            try:
                os.symlink(target_for(rng.choice(roots), os.path.basename(place), known), link)
            except OSError:
                continue
            if exchange(place, link):
                swaps += 1
                # Hold the link for a moment (now and then for a few
                # milliseconds, long enough for a whole walk or copy to meet
                # it), then put the entry back.
                if rng.randrange(20) == 0:
                    time.sleep(rng.uniform(0.001, 0.005))
                else:
                    for _ in range(rng.randrange(1, 200)):
                        pass
                exchange(place, link)
            try:
                os.unlink(link)
            except OSError:
                pass
    print(swaps)


if __name__ == "__main__":
    main()
