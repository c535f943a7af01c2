#!/usr/bin/env python3
"""The display a whole-program case runs on (tests/support/xvfb_session.py):
held for the whole case while the case's clients come and go and another
server is started on its number, and a case that loses it says whether its
server still runs and how it ended.

Usage: xvfb_session_test.py [unittest arguments]. Its modes --storm and
--lose-display HOW are what the tests run inside a session.
"""
import collections
import ctypes
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "support")
SESSION = os.path.join(SUPPORT, "xvfb_session.py")
sys.path.insert(0, SUPPORT)
import xvfb_session as xs  # noqa: E402

SESSIONS = 4
CLIENTS = 6
CONNECTIONS = 100  # each client's


def storm():
    """Inside a session: clients open and close the display from several
    threads, as a case's xdotool calls, screenshots and program do, while a
    server is started on the display's own number (a number that no lock file
    marks as taken, so a tool that guesses a free number may well choose it).
    Every connection must be accepted by the session's own server."""
    # From here to its end the session holds the display: the clock is the
    # system's monotonic one, which every process of the test reads alike.
    began = time.monotonic()
    number = xs.display_number(os.environ["DISPLAY"])
    pid = int(os.environ["VELNO_XVFB_PID"])
    print("display :%s, server %d" % (number, pid))
    problems = []
    if xs.display_owner(number) != pid:
        problems.append("display :%s is not answered by the session's server" % number)
    failed = collections.Counter()
    lock = threading.Lock()

    def client():
        for _ in range(CONNECTIONS):
            why = xs.open_display(number)
            if why:
                with lock:
                    failed[why] += 1

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for t in threads:
        t.start()
    guesser = subprocess.Popen(["Xvfb", ":" + number, "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        guesser.wait(60)
    except subprocess.TimeoutExpired:
        problems.append("a second server started on :%s still runs after 60 s" % number)
        guesser.kill()
        guesser.wait()
    if guesser.returncode == 0:
        problems.append("a second server started on :%s ended as if it had served it" % number)
    for t in threads:
        t.join()
    if failed:
        problems.append("%d of %d connections failed: %s" % (sum(failed.values()), CLIENTS * CONNECTIONS, dict(failed)))
    if xs.display_owner(number) != pid:
        problems.append("display :%s is no longer answered by the session's server" % number)
    for p in problems:
        print("PROBLEM: " + p)
    print("alive from %.6f to %.6f" % (began, time.monotonic()))
    return 1 if problems else 0


STAND_IN = """#!%s
# Opens the display as the program does at its start, and ends.
import os, sys
sys.path.insert(0, %r)
import xvfb_session
if xvfb_session.open_display(xvfb_session.display_number(os.environ["DISPLAY"])):
    print("VELNO: cannot open display: " + os.environ["DISPLAY"], file=sys.stderr)
    sys.exit(1)
"""


def hold_display(pid, number):
    """The listening socket of server `pid` at display `number`'s abstract
    name, taken over (pidfd_getfd) so that the name stays bound once the
    server is gone: no other server, such as the next one a parallel test
    starts, takes the number while this process lives. None when it cannot
    be taken here (the test then runs without the hold)."""
    name = "@" + xs.SOCKET_DIR + "/X" + number
    # The listening socket alone (flag __SO_ACCEPTCON): the server's sockets
    # of its clients' connections bear the same name.
    inodes = [f[6] for f in (line.split() for line in open("/proc/net/unix").read().splitlines()[1:])
              if len(f) >= 8 and f[7] == name and int(f[3], 16) & 0x10000]
    libc = ctypes.CDLL(None, use_errno=True)
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target not in ["socket:[%s]" % i for i in inodes]:
            continue
        pidfd = libc.syscall(434, pid, 0)  # pidfd_open
        if pidfd < 0:
            return None
        try:
            held = libc.syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
        finally:
            os.close(pidfd)
        if held < 0:
            return None
        taken = socket.socket(fileno=held)
        if taken.getsockopt(socket.SOL_SOCKET, socket.SO_ACCEPTCONN):
            return taken
        taken.close()
    return None


def lose_display(how):
    """Inside a session: a whole-program case (run_e2e.run_case) whose program
    is a stand-in that opens the display and ends. Before the program starts,
    the session's server gets signal HOW ("none": it is left alone); the case
    then waits for a window that never comes and fails. The lost display's
    number stays held until this process ends, its name refusing every
    connection as no server's would."""
    sys.path.insert(0, HERE)
    import run_e2e as h
    program = tempfile.mkdtemp(prefix="velno-lost-display-")
    os.mkdir(os.path.join(program, "CFG"))
    with open(os.path.join(program, "VELNO"), "w") as f:
        f.write(STAND_IN % (sys.executable, os.path.abspath(SUPPORT)))
    os.chmod(os.path.join(program, "VELNO"), 0o755)
    number = xs.display_number(os.environ["DISPLAY"])
    print("display :%s, server %s" % (number, os.environ["VELNO_XVFB_PID"]), flush=True)
    held = []

    def run(p):
        if how != "none":
            server = xs.display_owner(number)
            h.check(server == int(os.environ["VELNO_XVFB_PID"]), "the display is not the session's")
            hold = hold_display(server, number)
            os.kill(server, getattr(signal, "SIG" + how))
            if hold:
                hold.shutdown(socket.SHUT_RDWR)  # a connection is refused, as with no server at all
                held.append(hold)
            else:
                print("the display's number is not held", flush=True)
            h.wait_until(lambda: xs.display_owner(number) is None, "the server gone", 20)
        p.start()
        # The stand-in has said what it found before the case fails, however
        # slowly it starts on a busy machine.
        p.wait_exit(60)
        h.wait_window("^License$", 2)

    try:
        return h.run_case(program, "", "lost_display", run)
    finally:
        shutil.rmtree(program, ignore_errors=True)


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the server killed by a signal leaves no core file


def in_session(*args):
    r = subprocess.run([sys.executable, SESSION, sys.executable, os.path.abspath(__file__), *args],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, preexec_fn=no_core)
    return r.returncode, r.stdout + r.stderr


class HeldDisplayTest(unittest.TestCase):
    def test_every_client_is_accepted_while_clients_come_and_go_and_a_server_guesses_the_number(self):
        # Cases in parallel: a server that resets when its last client leaves
        # turns away whoever connects during the reset.
        procs = [subprocess.Popen([sys.executable, SESSION, sys.executable, os.path.abspath(__file__), "--storm"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True) for _ in range(SESSIONS)]
        results = [(p.communicate()[0], p.returncode) for p in procs]
        for out, rc in results:
            self.assertEqual(rc, 0, out)
        # A number may come back once the session that had it has ended (the
        # harness promises no more); two sessions alive at once never share one.
        runs = []
        for out, _ in results:
            number = re.search(r"display :(\d+)", out).group(1)
            began, ended = map(float, re.search(r"alive from ([\d.]+) to ([\d.]+)", out).groups())
            runs.append((number, began, ended))
        for i, (number, began, ended) in enumerate(runs):
            for other, (number2, began2, ended2) in enumerate(runs[i + 1:], i + 1):
                if number == number2:
                    self.assertTrue(ended < began2 or ended2 < began,
                                    "sessions %d and %d shared display :%s while both were alive: %s"
                                    % (i, other, number, runs))


class LostDisplayTest(unittest.TestCase):
    # how the server goes -> what the case's failure says of it: how the
    # server ended and then its standard error, whatever the harness says
    # between them (such as which process answers the number now: once the
    # case has ended its number is free, and the session's own report comes
    # after that)
    CASES = [
        ("KILL", True, [r"is gone: it was killed by signal 9;(?: .*;)? its standard error: "]),
        ("SEGV", True, [r"is gone: it was killed by signal \d+;(?: .*;)? its standard error: .*Caught signal 11"]),
        ("TERM", True, [r"is gone: it exited with status 0"]),
        ("none", False, [r"still runs and accepts connections"]),
    ]

    def test_the_failure_says_whether_the_server_runs_and_how_it_ended(self):
        for how, lost, said in self.CASES:
            with self.subTest(how=how):
                rc, out = in_session("--lose-display", how)
                self.assertEqual(rc, 1, out)
                self.assertIn("FAILED lost_display: timed out after 2 s waiting for a window named ^License$", out)
                report = re.search(r"^(the program could not open its display; )?"
                                   r"display :(\d+): its X server \(Xvfb, pid (\d+)\) (.*)$", out, re.M)
                self.assertTrue(report, out)
                # The server it speaks of is the session's, the one the case lost.
                session = re.search(r"^display :(\d+), server (\d+)$", out, re.M)
                self.assertTrue(session, out)
                self.assertEqual(report.group(2, 3), session.group(1, 2), out)
                self.assertEqual(bool(report.group(1)), lost, out)
                for phrase in said:
                    self.assertRegex(report.group(4), phrase)
                # The session says it too, for the tests that run without the case harness.
                self.assertRegex(out, r"xvfb_session: the command ended with status 1; display :%s: its X server "
                                      r"\(Xvfb, pid %s\) %s" % (report.group(2), report.group(3), said[0]))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--storm"]:
        sys.exit(storm())
    if sys.argv[1:2] == ["--lose-display"]:
        sys.exit(lose_display(sys.argv[2]))
    unittest.main()
