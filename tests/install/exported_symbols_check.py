#!/usr/bin/env python3
"""The shared library exports exactly the C API: every function and object the public headers
declare, each marked U_API and named with a module prefix or as one of the four named ones,
under the version node, with the SONAME of the ABI number; and nothing else (no C++ name, no
internal helper).
Usage: exported_symbols_check.py LIBRARY HEADERS_DIR ABI_NUMBER"""
import glob
import os
import re
import subprocess
import sys

PREFIXES = ("uasync_", "timeout_heap_", "socket_", "debug_", "u_", "control_server_")
NAMED = {"g_debug_config", "get_time_tb", "ip_to_str", "log_dump"}
NODE = "HALDO_SUPPORT_0"


def declared(headers_dir):
    """The public headers' functions (every one ends in U_NOEXCEPT) and extern objects: their
    names, and those among them whose declaration does not start with U_API."""
    names, unmarked = set(), set()
    for path in sorted(glob.glob(os.path.join(headers_dir, "*.h"))):
        text = re.sub(r"/\*.*?\*/", " ", open(path).read(), flags=re.S)
        text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
        text = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", " ", text)
        for chunk in text.split(";"):
            statement = re.split(r"[{}]", chunk)[-1].strip()
            is_function = statement.endswith("U_NOEXCEPT") and "(" in statement
            is_object = re.match(r"^(U_API\s+)?extern\s", statement) is not None
            if statement.startswith("typedef") or not (is_function or is_object):
                continue
            head = statement.split("(", 1)[0] if is_function else statement
            name = re.findall(r"[A-Za-z_]\w*", head)[-1]
            names.add(name)
            if not statement.startswith("U_API"):
                unmarked.add(name)
    return names, unmarked


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        symbol = line.split()[-1]
        name, _, version = symbol.partition("@@")
        names[name] = version
    return names


def main():
    library, headers_dir, abi = sys.argv[1], sys.argv[2], sys.argv[3]
    faults = []
    dynamic = subprocess.run(["readelf", "-d", library], check=True, capture_output=True,
                             text=True).stdout
    soname = re.search(r"\(SONAME\)\s+Library soname: \[(.*)\]", dynamic)
    if soname is None or soname.group(1) != f"libhaldo_support.so.{abi}":
        faults.append(f"SONAME {soname.group(1) if soname else None}, want libhaldo_support.so.{abi}")
    names = exported(library)
    names.pop(NODE, None)  # the version node's own symbol
    for name, version in sorted(names.items()):
        if name.startswith("_Z"):
            faults.append(f"C++ name exported: {name}")
        elif not (name.startswith(PREFIXES) or name in NAMED):
            faults.append(f"exported without a module prefix: {name}")
        if version != NODE:
            faults.append(f"{name} has version {version or 'none'}, want {NODE}")
    api, unmarked = declared(headers_dir)
    for name in sorted(unmarked):
        faults.append(f"declared without U_API: {name}")
    for name in sorted(set(names) - api):
        faults.append(f"exported but not declared U_API in the headers: {name}")
    for name in sorted(api - set(names) - unmarked):
        faults.append(f"declared but not exported: {name}")
    if len(api) < 50:
        faults.append(f"only {len(api)} declarations found in {headers_dir}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(names)} names exported, every one declared in the headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
