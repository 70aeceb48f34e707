#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh machine; quick when all is present.
set -euo pipefail
export PIP_ROOT_USER_ACTION=ignore
cd "$(dirname "$0")/.."

# robin-map-dev: the header-only open-addressing tables of the per-object bookkeeping.
APT_PACKAGES=(g++ libgtest-dev libbenchmark-dev ccache robin-map-dev)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check -r requirements.txt
