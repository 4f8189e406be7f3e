"""What the checks against a real Prometheus server share.

A `Run` owns a scratch directory, the children it starts (stopped in reverse order when it
closes) and the list of failed checks; `start_prometheus` writes a configuration with the
given scrape jobs and starts Debian's prometheus on a free loopback port. `query` and
`wait_for` read the server's query API.
"""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

PROMETHEUS = shutil.which("prometheus")
INTERVAL = 1.0  # seconds between scrapes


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


class Run:
    """One check's scratch directory, children and failures."""

    def __init__(self, prefix):
        self.scratch = tempfile.mkdtemp(prefix=prefix)
        self.children = []
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)

    def start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.children.append(child)
        return child

    def start_prometheus(self, scrape_configs):
        """Prometheus scraping every INTERVAL with scrape_configs (YAML list items); its base URL."""
        port = free_port()
        config = os.path.join(self.scratch, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n"
                    f"  scrape_interval: {INTERVAL:g}s\n"
                    f"  scrape_timeout: {INTERVAL:g}s\n"
                    "scrape_configs:\n" + scrape_configs)
        log = open(os.path.join(self.scratch, "prometheus.log"), "w")
        self.start([PROMETHEUS, "--config.file", config,
                    "--storage.tsdb.path", os.path.join(self.scratch, "data"),
                    "--web.listen-address", f"127.0.0.1:{port}"], stdout=log, stderr=log)
        return f"http://127.0.0.1:{port}"

    def close(self):
        """Stops the children, shows Prometheus's log if a check failed, removes the scratch."""
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        if self.failures:
            log_path = os.path.join(self.scratch, "prometheus.log")
            if os.path.exists(log_path):
                print(open(log_path).read()[-3000:])
        shutil.rmtree(self.scratch, ignore_errors=True)

    def verdict(self, what):
        """Prints the failures and the verdict on what; the exit status."""
        for f in self.failures:
            print("FAILED:", f)
        print(f"{'FAILED' if self.failures else 'PASSED'}: {what}")
        return 1 if self.failures else 0
