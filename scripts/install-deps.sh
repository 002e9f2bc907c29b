#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: quiet
# when everything is present, and runs apt-get update only when something is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzip-dev
  libspdlog-dev libfmt-dev libboost-dev libutf8proc-dev libpcre2-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev unzip
  qt6-base-dev fonts-noto-cjk xvfb xauth pngcheck openbox xdotool imagemagick
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
