#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those that are missing.
# `--fuzz` adds the clang toolchain used for the libFuzzer build.
set -euo pipefail

packages=(cmake ninja-build g++ libfmt-dev libcli11-dev rapidjson-dev libgtest-dev libgmock-dev libbenchmark-dev)
# nlohmann/json reads results files: its scanner takes every valid JSON number, which RapidJSON's
# refuses for some (0e400), and hands over each number's text for an exact conversion.
packages+=(nlohmann-json3-dev)
# zlib compresses the .gz outputs of kro-tests and reads them in kro-compare.
packages+=(zlib1g-dev)
# oneTBB runs kro-tests --threads N's parallel regions as tasks.
packages+=(libtbb-dev)
# scripts/sweep.sh runs its jobs with GNU parallel, which copies files to and from other machines
# with rsync; the scaling study and kro-compare --plot draw with gnuplot.
packages+=(parallel rsync gnuplot-nox)
# kro-compare's test of the --history page reads it with Python's HTML and XML parsers.
packages+=(python3)
# The scaling script's test makes a decimal-comma locale with localedef from the locale sources.
packages+=(locales)
# cpack -G DEB works out the package dependencies with dpkg-shlibdeps.
packages+=(dpkg-dev)
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi
