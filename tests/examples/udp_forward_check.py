#!/usr/bin/env python3
"""Drives the udp_forward example end to end on loopback, IPv4 and IPv6, in each of its modes
(both offloads, none, plain calls): numbered datagrams of mixed sizes, some of them sent as one
segmented buffer, must arrive at the forward address intact, in order and once each; a stop by
SIGTERM then prints the counts and the allocator's clean report.

Usage: udp_forward_check.py UDP_FORWARD
Exit status 0 when every check passed; otherwise the failed check and the forwarder's output."""

import select
import signal
import socket
import struct
import subprocess
import sys
import time

from example_check import failer

SOL_UDP = 17
UDP_SEGMENT = 103
SIZES = [1200, 64, 1, 1472, 700, 1200, 1200, 333]


fail = failer("udp_forward")


def datagram(seq, size):
    body = bytes((seq * 7 + i) & 0xFF for i in range(size))
    head = struct.pack("<I", seq)
    return (head + body[4:]) if size >= 4 else head[:size]


def free_port(family, host):
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def text(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def run_case(binary, family, host, options):
    receiver = socket.socket(family, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    receiver.bind((host, 0))
    listen_port = free_port(family, host)
    forwarder = subprocess.Popen(
        [binary, "-l", text(host, listen_port), "-f", text(host, receiver.getsockname()[1])]
        + options, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    first = forwarder.stdout.readline()
    if not first.startswith("udp_forward: "):
        forwarder.kill()
        fail(f"{options}: no start line", first + forwarder.stdout.read())
    offloads = "-G" not in options and "-R" not in options and "-p" not in options
    if offloads != ("segmentation offload on, receive offload on" in first):
        forwarder.kill()
        fail(f"{options}: the start line does not say the offloads as asked: {first}")
    sender = socket.socket(family, socket.SOCK_DGRAM)
    expected = []
    seq = 0
    for round_ in range(40):
        for size in SIZES:
            payload = datagram(seq, size)
            sender.sendto(payload, (host, listen_port))
            expected.append(payload)
            seq += 1
        # Ten of 900 bytes and a last of 100, as one segmented buffer: the forwarder's receive
        # offload gets them coalesced.
        parts = [datagram(seq + i, 900 if i < 10 else 100) for i in range(11)]
        seq += 11
        sender.sendmsg([b"".join(parts)], [(SOL_UDP, UDP_SEGMENT, struct.pack("H", 900))],
                       0, (host, listen_port))
        expected.extend(parts)
        time.sleep(0.002)  # the bursts stay well inside the socket buffers
    got = []
    deadline = time.monotonic() + 10
    while len(got) < len(expected) and time.monotonic() < deadline:
        ready, _, _ = select.select([receiver], [], [], 0.5)
        if ready:
            got.append(receiver.recv(65535))
    time.sleep(0.2)
    receiver.setblocking(False)
    extra = 0
    try:
        while receiver.recv(65535):
            extra += 1
    except BlockingIOError:
        pass
    forwarder.send_signal(signal.SIGTERM)
    output = first + forwarder.communicate(timeout=20)[0]
    if forwarder.returncode != 0:
        fail(f"{options}: exit status {forwarder.returncode}", output)
    if got != expected or extra != 0:
        missing = len(expected) - len(got)
        fail(f"{options} {host}: {len(got)} of {len(expected)} arrived ({missing} missing, "
             f"{extra} more), or changed or out of order", output)
    total = len(expected)
    if f"udp_forward: received {total}, forwarded {total}, dropped 0" not in output:
        fail(f"{options}: the counts are not {total}", output)
    if "No unfreed memory blocks." not in output:
        fail(f"{options}: memory left", output)
    sender.close()
    receiver.close()


def main():
    binary = sys.argv[1]
    run = subprocess.run([binary, "-x"], capture_output=True, text=True, timeout=10)
    if run.returncode != 2 or "usage: udp_forward" not in run.stderr:
        fail(f"udp_forward -x: status {run.returncode}, {run.stderr}")
    run = subprocess.run([binary, "-l", "127.0.0.1:0", "-f", "nowhere:1"], capture_output=True,
                         text=True, timeout=10)
    if run.returncode != 2:
        fail(f"a bad forward address: status {run.returncode}")
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        for options in ([], ["-G", "-R"], ["-G"], ["-R"], ["-p"]):
            run_case(binary, family, host, options)
    print("udp_forward: every check passed")


if __name__ == "__main__":
    main()
