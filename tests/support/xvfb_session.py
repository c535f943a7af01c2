#!/usr/bin/env python3
"""Runs a command on a display of its own: xvfb_session.py COMMAND [ARG...].

Like `xvfb-run -a`, with two differences that matter when tests follow each
other quickly on a busy machine:
- the server picks a free display number itself (`-displayfd`) and names it
  only once it accepts connections, so two sessions never race for a number;
- the server has ended before this script returns, so a server still shutting
  down never shares its number with the next test's and never removes that
  server's socket.
Local clients connect without a key (no `-auth`), also those a test runs as
another user. The command's exit status is this script's.

The command runs with VELNO_TEST_EVENTS=1: the program then writes what its
windows show to its standard error ("VELNO-BOX ...", "VELNO-DIALOG ...",
"VELNO-URL ..."), the lines the whole-program tests read.
"""
import os
import signal
import subprocess
import sys

SCREEN = "1024x768x24"
START_LIMIT_S = 120
STOP_LIMIT_S = 30


def main():
    command = sys.argv[1:]
    if not command:
        print("usage: xvfb_session.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    try:
        number = read_display_number(read_end, server)
        if number is None:
            print("xvfb_session: the X server did not start", file=sys.stderr)
            return 1
        env = dict(os.environ, DISPLAY=":" + number, VELNO_TEST_EVENTS="1")
        env.pop("XAUTHORITY", None)
        status = subprocess.call(command, env=env)
        return status if status >= 0 else 128 - status
    finally:
        stop(server)


def read_display_number(fd, server):
    """The number the server writes once it is ready, or None when it ended first."""
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(TimeoutError()))
    signal.alarm(START_LIMIT_S)
    try:
        with os.fdopen(fd, "rb") as f:
            line = f.readline().strip().decode()
    except TimeoutError:
        line = ""
    finally:
        signal.alarm(0)
    return line if line.isdigit() and server.poll() is None else None


def stop(server):
    if server.poll() is None:
        server.terminate()
    try:
        server.wait(STOP_LIMIT_S)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
