#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need.
# Idempotent: does nothing (quietly) when all packages are present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost-dev libboost-system-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev libpugixml-dev libcli11-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libpq-dev libmariadb-dev
  libmosquitto-dev librabbitmq-dev libhiredis-dev
  libssl-dev libsodium-dev libre2-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libzip-dev libarchive-dev libxlsxwriter-dev libhpdf-dev libgd-dev
  fonts-wqy-microhei zlib1g-dev duktape-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # servers used by the tests and the local run (started by the project's scripts)
  redis-server redis-tools etcd-server etcd-client mosquitto mosquitto-clients
  rabbitmq-server postgresql mariadb-server influxdb
  # benchmarks and tools
  wrk nginx-light curl procps iproute2
  # the PDF text of the log export, read back by its tests
  poppler-utils
)

# The log export's PDF font, read from the working folder: the CJK collection
# of fonts-wqy-microhei (its first face is used).
font_link() {
  local here font=/usr/share/fonts/truetype/wqy/wqy-microhei.ttc
  here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ -e "$font" ] && [ ! -e "$here/configs/microsoft.ttf" ]; then ln -sf "$font" "$here/configs/microsoft.ttf"; fi
}
trap font_link EXIT

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Package scripts must not start system-wide daemons: the project runs its own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
