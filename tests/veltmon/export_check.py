#!/usr/bin/env python3
"""veltmon export read back by the Prometheus client's own parser of the text format.

1. A frozen haldo-demo (its counters keep the values it set at start): the export written
   with --textfile must hold exactly one sample per expected series, each equal to the value
   that `veltmon show --json` reads for the same connection (times in seconds, the JSON in
   milliseconds), and nothing else.
2. A moving haldo-demo: every counter of an export is at most what `show --json` reads right
   after it.
3. A scripted server with names that need escaping or are not UTF-8, and a connection that
   is gone before its metrics are read.

Usage: export_check.py VELTMON HALDO_DEMO. Exit 0 passed, 1 failed, 77 skipped (no parser).
"""
import json
import math
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("SKIP: python3-prometheus-client is not installed (scripts/deps.sh installs it)")
    sys.exit(77)

VELTMON, DEMO = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
LIMIT = 10  # seconds for any one program run

# Series -> (field of `show --json`, divisor): times are exported in seconds.
CONNECTION_SERIES = {
    "haldo_connection_rtt_last_seconds": ("rtt_last", 1000),
    "haldo_connection_rtt_avg_10_seconds": ("rtt_avg_10", 1000),
    "haldo_connection_rtt_avg_100_seconds": ("rtt_avg_100", 1000),
    "haldo_connection_jitter_seconds": ("jitter", 1000),
    "haldo_connection_sent_bytes_total": ("bytes_sent_total", 1),
    "haldo_connection_retransmissions_total": ("retrans_count", 1),
    "haldo_connection_acks_total": ("ack_count", 1),
    "haldo_connection_unacked_bytes": ("unacked_bytes", 1),
    "haldo_connection_optimal_inflight_bytes": ("optimal_inflight", 1),
    "haldo_connection_links": ("links_count", 1),
}
LINK_SERIES = {
    "haldo_link_status": ("status", 1),
    "haldo_link_rtt_last_seconds": ("rtt_last", 1000),
    "haldo_link_tt_last_seconds": ("tt_last", 1000),
    "haldo_link_bandwidth": ("bandwidth", 1),
    "haldo_link_encrypted_total": ("total_encrypted", 1),
    "haldo_link_decrypted_total": ("total_decrypted", 1),
    "haldo_link_encrypt_errors_total": ("encrypt_errors", 1),
    "haldo_link_decrypt_errors_total": ("decrypt_errors", 1),
    "haldo_link_send_errors_total": ("send_errors", 1),
    "haldo_link_receive_errors_total": ("recv_errors", 1),
    "haldo_link_nat_changes_total": ("nat_changes_count", 1),
}
TUN_SERIES = {
    "haldo_tun_read_bytes_total": "bytes_read",
    "haldo_tun_written_bytes_total": "bytes_written",
    "haldo_tun_read_packets_total": "packets_read",
    "haldo_tun_written_packets_total": "packets_written",
    "haldo_tun_read_errors_total": "read_errors",
    "haldo_tun_write_errors_total": "write_errors",
}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(*args):
    r = subprocess.run(list(args), capture_output=True, timeout=LIMIT)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")


def parse(text):
    """{(sample name, sorted labels): value} and {family sample name: type}."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            key = (s.name, tuple(sorted(s.labels.items())))
            check(key not in samples, f"series {key} exported twice")
            samples[key] = s.value
            types[s.name] = family.type
    return samples, types


def expected_series(shown):
    """The series an export of these `show --json` objects must hold, with their values."""
    want = {}
    for m in shown:
        labels = (("name", m["name"]), ("peer", m["peer_node_id"]))
        for series, (field, divisor) in CONNECTION_SERIES.items():
            want[(series, labels)] = m[field] / divisor
        for link in m["links"]:
            link_labels = tuple(sorted(labels + (("link", str(link["local_link_id"])),)))
            for series, (field, divisor) in LINK_SERIES.items():
                want[(series, link_labels)] = link[field] / divisor
    if shown:
        for series, field in TUN_SERIES.items():
            want[(series, ())] = shown[-1]["tun"][field]
    want[("haldo_connections", ())] = len(shown)
    return want


class DemoHost:
    def __init__(self, *options):
        self.dir = tempfile.TemporaryDirectory()
        self.proc = subprocess.Popen([DEMO, "--listen", "127.0.0.1:0", *options],
                                     cwd=self.dir.name, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        out, _ = self.proc.communicate(timeout=LIMIT)
        self.dir.cleanup()
        return self.proc.returncode, out.decode()


def show_all(address):
    status, out, err = run(VELTMON, "-c", address, "list", "--json")
    check(status == 0, f"list failed: {err}")
    shown = []
    for c in json.loads(out)["connections"]:
        status, out, err = run(VELTMON, "-c", address, "show", c["peer_node_id"], "--json")
        check(status == 0, f"show {c['peer_node_id']} failed: {err}")
        shown.append(json.loads(out))
    return shown


def frozen_host_export_matches_show():
    host = DemoHost("--frozen")
    check(host.address != "", "haldo-demo did not start")
    with tempfile.TemporaryDirectory() as collector:
        path = os.path.join(collector, "haldo.prom")
        status, out, err = run(VELTMON, "-c", host.address, "export", "--textfile", path)
        check(status == 0 and out == "" and err == "", f"export: {status} {out} {err}")
        check(os.listdir(collector) == ["haldo.prom"], f"left over: {os.listdir(collector)}")
        with open(path, encoding="utf-8") as f:
            samples, types = parse(f.read())
    shown = show_all(host.address)
    check(len(shown) == 4, f"the demo host has 4 connections, show read {len(shown)}")
    want = expected_series(shown)
    check(set(samples) == set(want),
          f"series missing: {sorted(set(want) - set(samples))[:5]}, "
          f"unexpected: {sorted(set(samples) - set(want))[:5]}")
    for key, value in want.items():
        if key in samples:
            check(math.isclose(samples[key], value, rel_tol=1e-12, abs_tol=1e-12),
                  f"{key}: exported {samples[key]}, show --json {value}")
    for name, kind in types.items():
        check((kind == "counter") == name.endswith("_total"), f"{name} is a {kind}")
    checked = len(want)
    status, out = host.stop()
    check(status == 0, f"haldo-demo ended with {status}")
    check(out.endswith("No unfreed memory blocks.\n"), f"haldo-demo report: {out[-200:]}")
    return checked


def moving_host_counters_never_run_ahead():
    host = DemoHost()
    status, out, err = run(VELTMON, "-c", host.address, "export")
    check(status == 0, f"export: {err}")
    samples, types = parse(out)
    later = expected_series(show_all(host.address))
    compared = 0
    for key, value in samples.items():
        if types[key[0]] == "counter" and key in later:
            check(value <= later[key], f"{key}: exported {value}, later {later[key]}")
            compared += 1
    check(compared > 50, f"only {compared} counters compared")
    host.stop()


def scripted_server(names):
    """A server on 127.0.0.1 that lists names (peer ids 1, 2, ...) and answers metrics for
    every id but the last, which is gone when its turn comes."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def serve():
        conn, _ = listener.accept()
        selected, buf = 0, b""
        with conn:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                while len(buf) >= 3 and len(buf) >= struct.unpack_from("<H", buf)[0]:
                    size, kind = struct.unpack_from("<HB", buf)
                    msg, buf = buf[:size], buf[size:]
                    if kind == 0x01:
                        body = b"".join(struct.pack("<Q", i + 1) + n.ljust(32, b"\0")
                                        for i, n in enumerate(names))
                        conn.sendall(struct.pack("<HBB", 4 + len(body), 0x81, len(names)) + body)
                    elif kind == 0x02:
                        selected = struct.unpack_from("<Q", msg, 3)[0]
                    elif kind == 0x03 and selected == len(names):
                        text = b"Connection not found\0"
                        conn.sendall(struct.pack("<HBB", 4 + len(text), 0xFF, 2) + text)
                    elif kind == 0x03:
                        velt = struct.pack("<IIIIQIIIIB", 10 * selected, 0, 0, 0,
                                           1000 * selected, 0, 0, 0, 0, 0)
                        tun = struct.pack("<QQIIII", 5, 6, 7, 8, 9, 10)
                        conn.sendall(struct.pack("<HB", 76, 0x82) + velt + tun)
                    elif kind == 0x04:
                        return

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return listener, thread


def odd_names_are_escaped_and_a_gone_connection_left_out():
    names = [b'say "hi" \\o/', b"two\nlines", b"bad \xff\xfe bytes", b"g" * 31, b"gone"]
    listener, thread = scripted_server(names)
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    status, out, err = run(VELTMON, "-c", address, "export")
    thread.join(LIMIT)
    listener.close()
    check(status == 0, f"export from the scripted server: {status} {err}")
    samples, _ = parse(out)
    check(samples.get(("haldo_connections", ())) == len(names), "haldo_connections")
    for i, raw in enumerate(names[:-1]):
        labels = (("name", raw.decode("utf-8", "replace")), ("peer", "%016x" % (i + 1)))
        got = samples.get(("haldo_connection_rtt_last_seconds", labels))
        check(got is not None and math.isclose(got, (i + 1) * 10 / 1000),
              f"{raw!r}: rtt sample {got}")
        check(samples.get(("haldo_connection_sent_bytes_total", labels)) == 1000 * (i + 1),
              f"{raw!r}: bytes sample")
    check(not any(dict(k[1]).get("name") == "gone" for k in samples), "the gone connection")
    check(samples.get(("haldo_tun_write_errors_total", ())) == 10, "tun from the responses")


checked = frozen_host_export_matches_show()
moving_host_counters_never_run_ahead()
odd_names_are_escaped_and_a_gone_connection_left_out()
for failure in failures:
    print("FAILED:", failure)
if failures:
    sys.exit(1)
print(f"export parsed back: {checked} series of the frozen host equal to show --json; "
      "moving counters, escaped names and a gone connection checked")
