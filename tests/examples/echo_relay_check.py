#!/usr/bin/env python3
"""Drives the echo_relay example end to end: three UDP peers on loopback, veltmon listing them,
one peer forgotten after its idle time, a stop by SIGTERM and the clean reports; the statistics
lines no more often than asked, with the loop's health figures, also as a file for Prometheus.

Usage: echo_relay_check.py ECHO_RELAY VELTMON
Exit status 0 when every check passed; otherwise the failed check and the daemon's output."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from example_check import failer

IDLE_S = 2  # -i: short, so that one peer is forgotten within the test
PING_S = 0.2  # the peers that stay send this often, far inside the idle time


fail = failer("echo_relay")


def veltmon_list(veltmon, control):
    run = subprocess.run([veltmon, "-c", control, "list"], capture_output=True, text=True,
                         timeout=20)
    if run.returncode != 0:
        fail(f"veltmon list exited with {run.returncode}: {run.stderr}")
    return run.stdout.splitlines()[1:]  # the header line first


def expected_rows(peers, numbers):
    rows = []
    for number in numbers:
        host, port = peers[number - 1].getsockname()
        ip = int.from_bytes(socket.inet_aton(host), "big")
        rows.append(f"{ip << 16 | port:016x}  peer-{number}")
    return rows


def check_metrics_file(path, output):
    """The -m file: the loop's figures in the Prometheus text format, as promtool reads it."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        fail(f"no metrics file: {e}", output)
    for name in ("haldo_loop_cycles_total", "haldo_loop_wait_seconds_total",
                 "haldo_loop_callback_seconds_total", "haldo_loop_longest_callback_seconds",
                 "haldo_loop_timers_pending", "haldo_loop_posted_tasks_waiting"):
        if not re.search(rf"^# TYPE {name} (counter|gauge)$", text, re.M) or not re.search(
                rf"^{name}(\{{kind=\"\w+\"\}})? [0-9.]+$", text, re.M):
            fail(f"metrics file without {name}:\n{text}", output)
    promtool = shutil.which("promtool")
    if promtool:
        lint = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True,
                              text=True, timeout=20)
        if lint.returncode != 0:
            fail(f"promtool check metrics: {lint.stdout}{lint.stderr}\n{text}", output)


def main():
    binary, veltmon = sys.argv[1], sys.argv[2]
    scratch = tempfile.mkdtemp()
    try:
        check(binary, veltmon, scratch)
    finally:
        shutil.rmtree(scratch)


def check(binary, veltmon, scratch):
    control_log = os.path.join(scratch, "logs", "control.log")
    os.mkdir(os.path.dirname(control_log))

    # A configuration string the logger refuses ends the daemon at once, status 2.
    bad = subprocess.run([binary], env=dict(os.environ, ECHO_RELAY_LOG="bogus:info"),
                         capture_output=True, text=True, timeout=20, cwd=scratch)
    if bad.returncode != 2 or "bad ECHO_RELAY_LOG 'bogus:info'" not in bad.stderr:
        fail(f"bad ECHO_RELAY_LOG: status {bad.returncode}, stderr {bad.stderr!r}")

    # Times of zero are refused like any other bad value: a peer forgotten at once, or
    # statistics without pause, is no setting.
    for option in ("-i", "-s"):
        zero = subprocess.run([binary, option, "0"], capture_output=True, text=True, timeout=20,
                              cwd=scratch)
        if zero.returncode != 2 or "usage: echo_relay" not in zero.stderr:
            fail(f"{option} 0: status {zero.returncode}, stderr {zero.stderr!r}")

    metrics_file = os.path.join(scratch, "loop.prom")
    # all:info: every category's INFO lines, the library's control server's included.
    started = time.monotonic()
    daemon = subprocess.Popen(
        [binary, "-l", "127.0.0.1:0", "-c", "127.0.0.1:0", "-L", control_log, "-i",
         str(IDLE_S), "-s", "1", "-m", metrics_file],
        env=dict(os.environ, ECHO_RELAY_LOG="all:info"), cwd=scratch,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    output = ""
    try:
        # The library's INFO lines of start-up come first, then the addresses.
        first = ""
        match = None
        while match is None:
            line = daemon.stdout.readline()
            first += line
            match = re.match(r"echo_relay: relaying on (127\.0\.0\.1):(\d+), control server on "
                             r"(127\.0\.0\.1:\d+)$", line.strip())
            if not line or line.startswith("echo_relay:") and not match:
                daemon.kill()
                fail("no line with the addresses", first + daemon.communicate(timeout=20)[0])
        relay = (match.group(1), int(match.group(2)))
        control = match.group(3)
        # The rest is read as it comes, so that a full pipe never stops the daemon.
        rest = []
        reader = threading.Thread(target=lambda: rest.append(daemon.stdout.read()))
        reader.start()

        peers = []
        for _ in range(3):
            peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            peer.bind(("127.0.0.1", 0))
            peer.settimeout(10)
            peers.append(peer)
        # Each datagram goes to every peer known so far, its sender included.
        for i, peer in enumerate(peers):
            peer.sendto(b"hello from %d" % i, relay)
        for i, peer in enumerate(peers):
            got = sorted(peer.recvfrom(100)[0] for _ in range(i, 3))
            want = sorted(b"hello from %d" % j for j in range(i, 3))
            if got != want:
                fail(f"peer {i} received {got}, expected {want}")

        rows = veltmon_list(veltmon, control)
        if rows != expected_rows(peers, [1, 2, 3]):
            fail(f"veltmon list: {rows}, expected {expected_rows(peers, [1, 2, 3])}")

        # Peers 1 and 2 keep talking, from a thread of their own so that a slow veltmon never
        # lets their idle time run out; peer 3 falls silent and is forgotten after IDLE_S.
        talking = threading.Event()
        talking.set()

        def keep_talking():
            for peer in peers[:2]:
                peer.setblocking(False)
            while talking.is_set():
                for peer in peers[:2]:
                    peer.sendto(b"ping", relay)
                time.sleep(PING_S)
                for peer in peers[:2]:  # what the relay sent them meanwhile
                    try:
                        while peer.recv(100):
                            pass
                    except BlockingIOError:
                        pass

        pinger = threading.Thread(target=keep_talking)
        pinger.start()
        try:
            deadline = time.monotonic() + IDLE_S + 10
            while True:
                rows = veltmon_list(veltmon, control)
                if rows == expected_rows(peers, [1, 2]):
                    break
                if rows != expected_rows(peers, [1, 2, 3]) or time.monotonic() > deadline:
                    fail(f"waiting for peer-3 to be forgotten, veltmon list shows {rows}")
                time.sleep(0.25)
        finally:
            talking.clear()
            pinger.join()

        ran_s = time.monotonic() - started
        daemon.send_signal(signal.SIGTERM)
        daemon.wait(timeout=30)
        reader.join()
        errors = daemon.stderr.read()
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
    output = first + "".join(rest)

    if daemon.returncode != 0:
        fail(f"exit status {daemon.returncode}, stderr {errors!r}", output)
    if errors:
        fail(f"standard error: {errors!r}", output)
    for number in (1, 2, 3):
        host, port = peers[number - 1].getsockname()
        line = (rf"\[INFO\] \[4\] \(echo_relay:\d+\) add_peer\(\) peer-{number} joined from "
                rf"{host}:{port}$")
        if not re.search(line, output, re.M):
            fail(f"no line for peer-{number} joining", output)
    if len(re.findall(r"on_idle\(\) peer-\d silent", output)) != 1 or not re.search(
            rf"on_idle\(\) peer-3 silent for {IDLE_S} s, forgotten$", output, re.M):
        fail("peer-3 alone must be forgotten", output)
    # -s 1: the idle wait alone lasts long enough for a statistics line or two.
    if not re.search(r"^echo_relay: [23] peers, \d+ datagrams in, \d+ out$", output, re.M):
        fail("no statistics line", output)
    # -s 1: one line a second on the loop's clock, never a flood (a wait on one clock with a
    # deadline on another once printed millions a second), each with the loop's figures.
    stats_lines = re.findall(r"^echo_relay: \d+ peers, ", output, re.M)
    if len(stats_lines) > ran_s + 2:
        fail(f"{len(stats_lines)} statistics lines in {ran_s:.1f} s at -s 1", output)
    loop_line = (r"^echo_relay: loop: (\d+) cycles, (\d+) us waiting, (\d+) us in callbacks, "
                 r"longest (\d+) us \((timer|socket|posted|none), \d+ callbacks\), "
                 r"(\d+) timers pending, (\d+) tasks waiting$")
    loops = re.findall(loop_line, output, re.M)
    if len(loops) != len(stats_lines) or not loops:
        fail("each statistics line must come with the loop's figures", output)
    cycles, waited, in_callbacks = (int(loops[-1][i]) for i in range(3))
    if cycles == 0 or waited + in_callbacks > ran_s * 1e6 + 1e6 or int(loops[-1][5]) < 2:
        fail(f"implausible loop figures {loops[-1]} after {ran_s:.1f} s", output)
    check_metrics_file(metrics_file, output)

    # all:info reached the control category's slot, not only the first one.
    if not re.search(r"\[INFO\] \[16384\] \(control_server:\d+\) control_server_init\(\) "
                     r"Control server listening on 127\.0\.0\.1:0$", output, re.M):
        fail("all:info did not show the control server's INFO line", output)

    # The clean end: the loop's report holds nothing, no leak line, no unfreed block.
    report = output[output.index("echo_relay: stopping"):]
    for pattern in (r"Timer Statistics: allocated=(\d+), u_freed=\1, active=0$",
                    r"Socket Statistics: allocated=(\d+), u_freed=\1, active=0$",
                    r"Active timers in heap: 0$", r"Total active sockets: 0$"):
        if not re.search(pattern, report, re.M):
            fail(f"loop report: no line matching {pattern}", output)
    if "[ERROR]" in output or "leak" in output:
        fail("error or leak lines", output)
    if not output.rstrip().endswith("No unfreed memory blocks."):
        fail("the allocator's report must end the output", output)

    # The control log went where -L said, and nowhere else.
    with open(control_log, encoding="utf-8") as log:
        lines = [line.split(": ", 1)[1] for line in log.read().splitlines()]
    if (lines[0] != "[LOG] Control server log started" or
            lines[-1] != "[LOG] Control server shutdown complete" or
            lines.count("[LOG] Sent RSP_CONN_LIST count=3") < 1):
        fail(f"control log: {lines}", output)
    if os.path.exists(os.path.join(scratch, "control_server.log")):
        fail("a control_server.log in the current directory", output)
    print("echo_relay: three peers relayed, listed by veltmon, one forgotten, clean stop")


if __name__ == "__main__":
    main()
