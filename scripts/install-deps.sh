#!/usr/bin/env bash
# Installs the Debian packages the project needs; runs apt-get update only when one is missing.
# Prints the packages it installed, or that nothing was missing.
# With --build: only what building and running the server need. Otherwise (as the benchmark
# scripts and scripts/test.sh call it): also the tests' and the benchmark's tools and peers.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libasio-dev libspdlog-dev libfmt-dev libsqlite3-dev libsystemd-dev libcivetweb-dev libssl-dev
  prometheus-cpp-dev libknot-dev libzscanner4
)
if [ "${1:-}" != "--build" ]; then
  packages+=(
    clang-format libgtest-dev libbenchmark-dev
    python3 python3-pytest python3-dnspython bind9-dnsutils knot-dnsutils sqlite3 unbound
    dnsmasq-base bind9-utils ldnsutils systemd
    dnsperf pdns-server pdns-backend-sqlite3 knot knot-dnssecutils nsd dnsdist
    prometheus mandoc groff-base
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps.sh: nothing missing (${#packages[@]} packages checked)"
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "install-deps.sh: installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps.sh: installed ${missing[*]}"
