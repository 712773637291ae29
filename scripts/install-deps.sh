#!/usr/bin/env bash
# Installs every Debian and npm package that the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone and apt-get update runs at most once.
# As root it installs; otherwise it prints the apt-get line to run and exits non-zero.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git clang-format clang-tidy
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev openssl libsqlite3-dev sqlite3
  libcurl4-openssl-dev libldap-dev libargon2-dev libre2-dev libarchive-dev zlib1g-dev
  libfmt-dev libhowardhinnant-date-dev libpsl-dev ca-certificates tzdata publicsuffix unicode-data
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  wrk chromium slapd ldap-utils curl python3 time
)

missing=()
for p in "${packages[@]}"; do
  # dpkg-query prints "install ok installed" only for a fully installed package.
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    # A virtual or already-provided name (nodejs from another source ships npm) counts as present.
    if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # slapd asks questions on install; answer them so the install never waits.
  echo "slapd slapd/no_configuration boolean true" | debconf-set-selections 2>/dev/null || true
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's default Boost (1.74) conflicts with 1.81; refuse to build against a mixed tree.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "install-deps: libboost-dev (1.74) is installed and conflicts with libboost1.81-dev" >&2
  exit 1
fi

# The TLS tests reach loopback by the name their certificates carry, "localhost". A root made
# by hand (debootstrap) has no /etc/hosts, and glibc then asks DNS for it; give it the entry
# every installed system has.
if ! getent hosts localhost >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: the name localhost does not resolve; add '127.0.0.1 localhost' to /etc/hosts" >&2
    exit 1
  fi
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >> /etc/hosts
fi

# Front-end packages, pinned by package-lock.json; installed only when the lock changed.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$top/package.json" ]; then
  stamp="$top/node_modules/.install-stamp"
  if [ ! -f "$stamp" ] || [ "$top/package-lock.json" -nt "$stamp" ]; then
    (cd "$top" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$stamp"
  fi
fi
