#!/usr/bin/env bash
# Installs the built programs into a staging prefix, as `cmake --install` does for users, and runs
# each installed program's --version from there.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage" >/dev/null

status=0
for program in kro-tests kro-snapshot-gen kro-compare; do
  if [[ ! -x "$stage/bin/$program" ]]; then
    echo "FAILED: $stage/bin/$program was not installed" >&2
    status=1
    continue
  fi
  version=$("$stage/bin/$program" --version)
  if [[ "$version" != "$program 0.1.0" ]]; then
    echo "FAILED: $program --version printed '$version'" >&2
    status=1
  fi
done
if ! cmp -s "$(dirname "$0")/../../README.md" "$stage/share/doc/exchange-schedule-bench/README.md"; then
  echo "FAILED: the README is not at share/doc/exchange-schedule-bench/README.md" >&2
  status=1
fi
# Only the programs and the README go out: no libraries, headers or test programs.
unexpected=$(cd "$stage" && find . -type f | grep -v -x -e ./bin/kro-tests -e ./bin/kro-snapshot-gen \
  -e ./bin/kro-compare -e ./share/doc/exchange-schedule-bench/README.md || true)
if [[ -n "$unexpected" ]]; then
  echo "FAILED: installed more than the programs and the README:" $unexpected >&2
  status=1
fi
exit "$status"
