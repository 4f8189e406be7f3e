#!/usr/bin/env python3
"""veltmon serve scraped by a real Prometheus server (Debian's prometheus).

haldo-demo (moving counters), `veltmon serve` on a free port and `prometheus` with a scrape
interval of 1 s on a free port of its own, in a scratch directory. After two scrapes the
query API must give haldo_up 1, haldo_connections 4, each connection's
haldo_connection_sent_bytes_total with its peer and name labels and not ahead of what
`veltmon show --json` reads right after, and a positive rate() of it. Then haldo-demo stops
and haldo_up must turn 0 within two scrapes.

Usage: prometheus_check.py VELTMON HALDO_DEMO. Exit 0 passed, 1 failed, 77 skipped (no
prometheus binary: scripts/deps.sh installs it).
"""
import json
import os
import signal
import subprocess
import sys
import time

from prometheus_support import INTERVAL, PROMETHEUS, Run, first_line, query, wait_for

if PROMETHEUS is None:
    print("SKIPPED: the prometheus server is not installed (scripts/deps.sh installs it)")
    sys.exit(77)

VELTMON, DEMO = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def veltmon_json(address, *args):
    r = subprocess.run([VELTMON, "-c", address, *args, "--json"], capture_output=True, timeout=10)
    if r.returncode != 0:
        raise SystemExit(f"FAILED: veltmon {' '.join(args)}: {r.stderr.decode()}")
    return json.loads(r.stdout)


def main():
    run = Run("haldo-prometheus-")
    check = run.check
    try:
        demo = run.start([DEMO, "--listen", "127.0.0.1:0"], cwd=run.scratch,
                         stdout=subprocess.PIPE)
        control = first_line(demo, "haldo-demo")
        # -t below Prometheus's scrape timeout: a stuck host still gives haldo_up 0 in time.
        serve = run.start([VELTMON, "-c", control, "-t", "0.5", "serve", "--listen", "127.0.0.1:0"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        target = first_line(serve, "veltmon serve")

        base = run.start_prometheus("  - job_name: haldo\n"
                                    "    static_configs:\n"
                                    f"      - targets: ['{target}']\n")
        # Its first scrape comes about 5 s after start, whatever the interval.
        wait_for("two scrapes of veltmon serve",
                 lambda: float(query(base, "count_over_time(haldo_up[1m])")[0]["value"][1]) >= 2,
                 40)

        up = query(base, "haldo_up")
        check(len(up) == 1 and up[0]["value"][1] == "1", f"haldo_up: {up}")
        check(len(up) == 1 and up[0]["metric"].get("job") == "haldo" and
              up[0]["metric"].get("instance") == target, f"haldo_up labels: {up}")
        listed = veltmon_json(control, "list")
        connections = query(base, "haldo_connections")
        check(len(connections) == 1 and int(connections[0]["value"][1]) == listed["count"] == 4,
              f"haldo_connections: {connections}, list: {listed['count']}")

        sent = query(base, "haldo_connection_sent_bytes_total")
        shows = {c["peer_node_id"]: veltmon_json(control, "show", c["peer_node_id"])
                 for c in listed["connections"]}
        by_peer = {s["metric"].get("peer"): s for s in sent}
        check(set(by_peer) == set(shows), f"peers scraped {sorted(by_peer)}, listed {sorted(shows)}")
        for peer, show in shows.items():
            sample = by_peer.get(peer)
            if sample is None:
                continue
            check(sample["metric"].get("name") == show["name"],
                  f"{peer}: name label {sample['metric'].get('name')}, show {show['name']}")
            value = float(sample["value"][1])
            check(0 < value <= show["bytes_sent_total"],
                  f"{peer}: scraped {value} bytes, show read {show['bytes_sent_total']} later")
        rates = query(base, 'rate(haldo_connection_sent_bytes_total{name="berlin-1"}[5s])')
        check(len(rates) == 1 and float(rates[0]["value"][1]) > 0, f"rate: {rates}")

        # The host goes away: the exporter lives on and says so.
        stopped_at = time.time()
        demo.send_signal(signal.SIGTERM)
        demo.wait(timeout=10)
        down_at = wait_for("haldo_up 0 after haldo-demo stopped",
                           lambda: [float(s["value"][1])
                                    for s in query(base, "timestamp(haldo_up == 0)")], 15)[0]
        check(down_at - stopped_at <= 2 * INTERVAL + 0.5,
              f"haldo_up turned 0 {down_at - stopped_at:.2f} s after the stop")
        alone = query(base, '{__name__=~"haldo_.*"}')
        names = sorted({s["metric"]["__name__"] for s in alone})
        check(names == ["haldo_exporter_build_info", "haldo_scrape_duration_seconds", "haldo_up"],
              f"series while the host is down: {names}")
    finally:
        run.close()
    return run.verdict("veltmon serve scraped by a real Prometheus")


sys.exit(main())
