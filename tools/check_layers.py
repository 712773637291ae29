#!/usr/bin/env python3
"""Checks that no file includes a header of a higher layer (internal/README.md draws the layers).

A file may include headers of its own folder, of any folder on a lower floor, and of the folders
listed for it below on its own floor. The link check of every library (cmake/QfHelpers.cmake)
catches calls against the layering; this catches the header-only ones (constants, inline code).
Exits 1 and names each offending include; run from anywhere in the checkout.
"""
import pathlib
import re
import subprocess
import sys

# Floors from the ground up; a folder prefix names every folder below it.
FLOORS = [
    ["internal/platform"],
    ["pkg/metrics", "internal/buildinfo", "internal/server/model", "internal/server/secret",
     "internal/server/diag", "internal/server/netguard", "internal/server/outbound"],
    ["internal/server/tsdb"],
    ["internal/server/store"],
    ["internal/server/config", "internal/server/tlsconf", "internal/server/auth",
     "internal/server/notify", "internal/server/alert", "internal/server/probe",
     "internal/server/certs", "internal/server/sla", "internal/server/seed",
     "internal/server/query"],
    ["internal/server/api"],
    ["cmd", "tests", "bench"],
]
# Includes within one floor, beside a folder's own.
SIDEWAYS = {
    "internal/server/alert": ["internal/server/notify"],
    # Tests of the checkers run the certificate inspection on their TLS test servers.
    "internal/server/probe": ["internal/server/tlsconf"],
    # The certificate evaluation reuses the inspection's names, hostname match and chain check.
    "internal/server/certs": ["internal/server/tlsconf"],
    # Tests of the outbound clients make their TLS receivers' pairs with it too.
    "internal/server/notify": ["internal/server/tlsconf"],
    # The outbound transfers vet every address they connect to with the guard.
    "internal/server/outbound": ["internal/server/netguard"],
    # The dashboard query engine ranks availability targets and labels series by metric phrase.
    "internal/server/query": ["internal/server/sla", "internal/server/alert"],
    # The end-to-end tests run the operator tools with the command's own test helpers.
    "tests": ["cmd"],
}
# Within the platform every layer may use the others below the web-facing ones.
PLATFORM_TOP = ["internal/platform/http", "internal/platform/tmpl"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:internal|pkg|cmd)/[^"]+)"')


def floor_of(folder):
    for i, prefixes in enumerate(FLOORS):
        for p in prefixes:
            if folder == p or folder.startswith(p + "/"):
                return i, p
    return None, None


def allowed(src, dst):
    if src == dst:
        return True
    fs, ps = floor_of(src)
    fd, pd = floor_of(dst)
    if fs is None or fd is None:
        return True  # generated or outside the layered tree
    if fd < fs:
        return True
    if fd > fs:
        return False
    if ps == "internal/platform":
        return dst not in PLATFORM_TOP or src in PLATFORM_TOP
    return pd in SIDEWAYS.get(ps, [])


def main():
    top = pathlib.Path(subprocess.check_output(["git", "rev-parse", "--show-toplevel"],
                                               text=True).strip())
    files = subprocess.check_output(["git", "ls-files", "*.h", "*.cc"], cwd=top, text=True)
    bad = []
    for rel in files.split():
        src = str(pathlib.PurePosixPath(rel).parent)
        path = top / rel
        if not path.exists():
            continue
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            dst = str(pathlib.PurePosixPath(m.group(1)).parent)
            if not allowed(src, dst):
                bad.append(f"{rel}:{n}: {src} includes {m.group(1)}, a higher layer")
    for b in bad:
        print(b)
    if bad:
        print(f"check_layers: {len(bad)} include(s) against the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
