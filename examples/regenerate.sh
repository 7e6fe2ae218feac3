#!/usr/bin/env bash
# Writes three_phases.json, the bundled example: three random-mixed phases of 300 transfers on the
# 1472-tile card, with phase IDs 0, 12 and 5 in that order (selection follows snapshot order).
# It is an ordinary-transfer capture without Repeat loopback, so that every kro-tests option
# runs on it: its pair-friendly multicasts are what --select-widths can pair, and every Repeat
# transfer keeps a valid first iteration under --first-iteration-only. The generator is
# deterministic: the same command writes the same bytes on every machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target kro_snapshot_gen >&2
build/release/kro_snapshot_gen/kro-snapshot-gen --transfers 300 --phase-id 0 --phase-id 12 \
  --phase-id 5 --seed 1 --no-paired64 --no-loopback --output examples/three_phases.json
