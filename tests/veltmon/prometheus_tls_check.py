#!/usr/bin/env python3
"""veltmon serve over HTTPS with basic authentication, scraped by a real Prometheus.

The test makes a CA, a server certificate for 127.0.0.1 and a client certificate with
openssl, and a bcrypt hash with htpasswd, in a scratch directory; `veltmon serve` reads them
from a web configuration file that requires the client certificate. Prometheus (Debian's
prometheus, scrape interval 1 s) scrapes it with `scheme: https`, `tls_config` and
`basic_auth`, as docs/veltmon.md shows: haldo_up must reach 1 with up 1. A second job with a
wrong password, and a third without the client certificate, must each see up 0 and no
haldo_up at all.

Usage: prometheus_tls_check.py VELTMON HALDO_DEMO. Exit 0 passed, 1 failed, 77 skipped (no
prometheus, openssl or htpasswd: scripts/deps.sh installs them).
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

PROMETHEUS = shutil.which("prometheus")
OPENSSL = shutil.which("openssl")
HTPASSWD = shutil.which("htpasswd")
if None in (PROMETHEUS, OPENSSL, HTPASSWD):
    print("SKIPPED: prometheus, openssl or htpasswd is not installed (scripts/deps.sh installs them)")
    sys.exit(77)

VELTMON, DEMO = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
INTERVAL = 1.0  # seconds between scrapes
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def first_line(process, what, limit=10):
    """The first line a child writes (its address), at most limit seconds."""
    deadline = time.monotonic() + limit
    line = b""
    os.set_blocking(process.stdout.fileno(), False)
    while time.monotonic() < deadline and not line.endswith(b"\n"):
        chunk = process.stdout.read(1)
        if chunk:
            line += chunk
        elif process.poll() is not None:
            break
        else:
            time.sleep(0.02)
    if not line.endswith(b"\n"):
        raise SystemExit(f"FAILED: {what} did not print its address")
    return line.decode().strip()


def query(base, expression):
    url = base + "/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=5) as answer:
        body = json.load(answer)
    if body.get("status") != "success":
        raise RuntimeError(f"query {expression}: {body}")
    return body["data"]["result"]


def wait_for(what, condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            value = condition()
            if value:
                return value
        except (OSError, RuntimeError, ValueError, IndexError, KeyError):
            pass  # Prometheus not up yet, or no sample yet
        time.sleep(0.2)
    raise SystemExit(f"FAILED: {what} within {limit} s")


def openssl(scratch, *args):
    subprocess.run([OPENSSL, *args], cwd=scratch, check=True, capture_output=True, timeout=30)


def make_certificates(scratch):
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(scratch, "req", "-x509", *ec, "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.crt")
    for name, extension in (("server", "subjectAltName=IP:127.0.0.1"),
                            ("client", "extendedKeyUsage=clientAuth")):
        with open(os.path.join(scratch, name + ".ext"), "w") as f:
            f.write(extension + "\n")
        openssl(scratch, "req", *ec, "-subj", "/CN=" + name, "-keyout", name + ".key",
                "-out", name + ".csr")
        openssl(scratch, "x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt")


def main():
    scratch = tempfile.mkdtemp(prefix="haldo-prometheus-tls-")
    children = []

    def start(argv, **kwargs):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        children.append(child)
        return child

    try:
        make_certificates(scratch)
        password = "scrape-pass"
        hashed = subprocess.run([HTPASSWD, "-nbBC", "10", "prometheus", password],
                                capture_output=True, check=True, timeout=30).stdout.decode()
        hashed = hashed.strip().split(":", 1)[1]
        web = os.path.join(scratch, "web.yml")
        with open(web, "w") as f:
            f.write("tls_server_config:\n"
                    "  cert_file: server.crt\n"
                    "  key_file: server.key\n"
                    "  client_auth_type: RequireAndVerifyClientCert\n"
                    "  client_ca_file: ca.crt\n"
                    "basic_auth_users:\n"
                    f"  prometheus: {hashed}\n")
        for name, text in (("password", password), ("wrong", password + "x")):
            with open(os.path.join(scratch, name), "w") as f:
                f.write(text)

        demo = start([DEMO, "--listen", "127.0.0.1:0"], cwd=scratch, stdout=subprocess.PIPE)
        control = first_line(demo, "haldo-demo")
        serve = start([VELTMON, "-c", control, "-t", "0.5", "serve", "--listen", "127.0.0.1:0",
                       "--web.config.file", web], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        target = first_line(serve, "veltmon serve")

        def job(name, password_file, client_certificate=True):
            text = (f"  - job_name: {name}\n"
                    "    scheme: https\n"
                    "    tls_config:\n"
                    f"      ca_file: {scratch}/ca.crt\n")
            if client_certificate:
                text += (f"      cert_file: {scratch}/client.crt\n"
                         f"      key_file: {scratch}/client.key\n")
            text += ("    basic_auth:\n"
                     "      username: prometheus\n"
                     f"      password_file: {scratch}/{password_file}\n"
                     "    static_configs:\n"
                     f"      - targets: ['{target}']\n")
            return text

        port = free_port()
        config = os.path.join(scratch, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n"
                    f"  scrape_interval: {INTERVAL:g}s\n"
                    f"  scrape_timeout: {INTERVAL:g}s\n"
                    "scrape_configs:\n" + job("haldo", "password") +
                    job("haldo_wrong_password", "wrong") +
                    job("haldo_no_certificate", "password", client_certificate=False))
        log = open(os.path.join(scratch, "prometheus.log"), "w")
        start([PROMETHEUS, "--config.file", config,
               "--storage.tsdb.path", os.path.join(scratch, "data"),
               "--web.listen-address", f"127.0.0.1:{port}"], stdout=log, stderr=log)
        base = f"http://127.0.0.1:{port}"

        # Its first scrape comes about 5 s after start, whatever the interval.
        wait_for("two scrapes of each job",
                 lambda: len(query(base, "count_over_time(up[1m]) >= 2")) == 3, 40)
        up = {s["metric"]["job"]: s["value"][1] for s in query(base, "up")}
        check(up == {"haldo": "1", "haldo_wrong_password": "0", "haldo_no_certificate": "0"},
              f"up: {up}")
        haldo_up = query(base, "haldo_up")
        check(len(haldo_up) == 1 and haldo_up[0]["value"][1] == "1" and
              haldo_up[0]["metric"].get("job") == "haldo", f"haldo_up: {haldo_up}")
        connections = query(base, "haldo_connections")
        check(len(connections) == 1 and connections[0]["value"][1] == "4",
              f"haldo_connections: {connections}")
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if failures:
            log_path = os.path.join(scratch, "prometheus.log")
            if os.path.exists(log_path):
                print(open(log_path).read()[-3000:])
        shutil.rmtree(scratch, ignore_errors=True)

    for f in failures:
        print("FAILED:", f)
    print(f"{'FAILED' if failures else 'PASSED'}: veltmon serve over HTTPS with basic auth "
          "scraped by a real Prometheus")
    return 1 if failures else 0


sys.exit(main())
