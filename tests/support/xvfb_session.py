#!/usr/bin/env python3
"""Runs a command on a display of its own: xvfb_session.py COMMAND [ARG...].

Like `xvfb-run -a`, with differences that matter when tests follow each
other quickly on a busy machine:
- the server picks a free display number itself (`-displayfd`) and names it
  only once it accepts connections, so two sessions never race for a number;
- the display is held from the command's start to its end: the server never
  resets (`-noreset`). An X server resets whenever its last client leaves,
  and a client that connects during the reset is turned away ("cannot open
  display"). A test's own clients come and go all the time (each xdotool
  call, each screenshot), so the program's one connection at its start could
  land in such a reset;
- the server is the session's: it ends when the session ends, also when the
  session is killed, and has ended before this script returns, so a server
  still shutting down never shares its number with the next test's and never
  removes that server's socket.
Local clients connect without a key (no `-auth`), also those a test runs as
another user. The command's exit status is this script's.

When the command fails, or the server ends before it, the session says how
the display stands (display_report): whether its server still runs and
answers, or how it ended and what it wrote to its standard error.

The command runs with VELNO_TEST_EVENTS=1: the program then writes what its
windows show to its standard error ("VELNO-BOX ...", "VELNO-DIALOG ...",
"VELNO-URL ..."), the lines the whole-program tests read. VELNO_XVFB_PID and
VELNO_XVFB_DIR tell it the server's process and the folder that keeps the
server's standard error and, once it ended, its exit status; display_report()
reads them.
"""
import ctypes
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

SCREEN = "1024x768x24"
START_LIMIT_S = 120
STOP_LIMIT_S = 30
ANSWER_LIMIT_S = 10
STATUS_LIMIT_S = 5
SOCKET_DIR = "/tmp/.X11-unix"


def main():
    command = sys.argv[1:]
    if not command:
        print("usage: xvfb_session.py COMMAND [ARG...]", file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="velno-xvfb-")
    read_end, write_end = os.pipe()
    with open(os.path.join(folder, "server.err"), "wb") as err:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
            start_new_session=True, preexec_fn=end_with_parent)
    os.close(write_end)
    keeper = threading.Thread(target=keep_status, args=(server, folder), daemon=True)
    keeper.start()
    try:
        number = read_display_number(read_end, server)
        env = dict(os.environ, VELNO_XVFB_PID=str(server.pid), VELNO_XVFB_DIR=folder)
        if number is None:
            env["DISPLAY"] = ""
            print("xvfb_session: the X server did not start: " + display_report(env), file=sys.stderr)
            return 1
        env.update(DISPLAY=":" + number, VELNO_TEST_EVENTS="1")
        env.pop("XAUTHORITY", None)
        status = subprocess.call(command, env=env)
        if status != 0 or server.poll() is not None:
            print("xvfb_session: the command ended with status %d; %s" % (status, display_report(env)),
                  file=sys.stderr)
        return status if status >= 0 else 128 - status
    finally:
        stop(server)
        keeper.join(STOP_LIMIT_S)
        shutil.rmtree(folder, ignore_errors=True)


def end_with_parent():
    """In the server's process before it runs: it gets SIGTERM when the
    session ends, however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def keep_status(server, folder):
    """Writes the server's end, once it came, where display_report() reads it."""
    status = server.wait()
    how = "was killed by signal %d" % -status if status < 0 else "exited with status %d" % status
    path = os.path.join(folder, "server.status")
    try:
        with open(path + ".new", "w") as f:
            f.write(how)
        os.rename(path + ".new", path)
    except OSError:
        pass


def read_display_number(fd, server):
    """The number the server writes once it is ready, or None when it ended
    first. The whole line is read: the server writes the number and its end
    in two writes and dies when the second finds the pipe closed."""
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


def display_number(display):
    """"12" of ":12" or ":12.0"; None for anything but a local display."""
    if not display.startswith(":"):
        return None
    number = display[1:].split(".")[0]
    return number if number.isdigit() else None


def connect(number):
    """A socket connected to display `number` as an X client library connects:
    the abstract name first, then the socket file."""
    last = None
    for name in ("\0" + SOCKET_DIR + "/X" + number, SOCKET_DIR + "/X" + number):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(ANSWER_LIMIT_S)
        try:
            s.connect(name)
            return s
        except OSError as e:
            s.close()
            last = e
    raise last


def display_owner(number):
    """The process that listens on display `number`, or None when none does."""
    try:
        s = connect(number)
    except OSError:
        return None
    with s:
        pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        return pid


def open_display(number):
    """Opens display `number` as a client does (the connection set-up, no
    key) and closes it: None when the server accepted, else why not."""
    try:
        s = connect(number)
    except OSError as e:
        return "no server listens (%s)" % e.strerror
    with s:
        try:
            s.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
            head = b""
            while len(head) < 8:
                part = s.recv(8 - len(head))
                if not part:
                    return "the server closed the connection unanswered"
                head += part
        except socket.timeout:
            return "the server did not answer within %d s" % ANSWER_LIMIT_S
        except OSError as e:
            return "the connection failed (%s)" % e.strerror
        if head[0] == 1:
            return None
        return "the server refused the connection" if head[0] == 0 else "the server asked for a key"


def display_report(env=None):
    """One line on how the display in `env` (the environment by default)
    stands: which display, whether its server still runs and accepts
    connections, or how the server ended and what it wrote."""
    env = os.environ if env is None else env
    display = env.get("DISPLAY", "")
    pid, folder = env.get("VELNO_XVFB_PID"), env.get("VELNO_XVFB_DIR")
    if not pid or not folder:
        return "display %r: not one an xvfb_session holds; nothing is known of its server" % display
    number = display_number(display)
    answer = open_display(number) if number is not None else "it names no local display"
    ended = read_text(os.path.join(folder, "server.status"))
    end = time.time() + STATUS_LIMIT_S
    while answer and not ended and time.time() < end:  # a server that just died is reaped at once
        time.sleep(0.1)
        ended = read_text(os.path.join(folder, "server.status"))
    err = [line.strip() for line in read_text(os.path.join(folder, "server.err")).splitlines()]
    # Neither bare "(EE)" frames nor the numbers in use the server passed by.
    err = [line for line in err if line.strip("(EI) ") and not line.startswith("_XSERVTrans")]
    said = "its standard error: " + (" | ".join(err[-6:]) if err else "(empty)")
    head = "display %s: its X server (Xvfb, pid %s)" % (display or "(none)", pid)
    if ended:
        owner = display_owner(number) if answer is None else None
        now = "; the display is now answered by process %d" % owner if owner is not None else ""
        return "%s is gone: it %s%s; %s" % (head, ended, now, said)
    if answer is None:
        owner = display_owner(number)
        if owner is not None and str(owner) != pid:
            return "%s still runs, but the display is answered by process %d; %s" % (head, owner, said)
        return head + " still runs and accepts connections"
    return "%s still runs, but opening the display failed: %s; %s" % (head, answer, said)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(main())
