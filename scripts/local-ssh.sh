#!/usr/bin/env bash
# A stand-in for ssh that runs the command on this machine, to try the multi-machine path of
# scripts/sweep.sh without a network or a second machine:
#
#   printf '1/alpha\n1/beta\n' >hosts.txt
#   KRO_SWEEP_SSH=scripts/local-ssh.sh KRO_TESTS=$PWD/build/release/exchange_schedule_bench/kro-tests \
#     scripts/sweep.sh --hosts hosts.txt corpus/ out/
#
# Each host name gets its own home folder under $KRO_LOCAL_SSH_ROOT (default
# ${TMPDIR:-/tmp}/kro-local-ssh), so GNU parallel copies snapshots "there" with rsync and the
# outputs back exactly as it would over ssh; every login is appended to ROOT/logins. The command
# runs with the login shell sshd always sets (parallel's job wrapper runs it with $SHELL, and a
# caller such as CI may have none).
set -euo pipefail
# ssh's options are parsed, not honoured: the command runs here, whatever they say.
while (($#)); do
  case "$1" in
    -l | -o | -p | -i | -F | -S | -c | -m | -e | -E | -O | -b) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
(($#)) || { echo "local-ssh.sh: usage: local-ssh.sh [SSH_OPTIONS] HOST [COMMAND...]" >&2; exit 255; }
host=$1
shift
[[ "${1:-}" == -- ]] && shift
# The host name becomes a folder name: a user@ part is dropped, and a name that could leave the
# root is refused.
host=${host#*@}
if [[ -z "$host" || "$host" == *"/"* || "$host" == . || "$host" == .. ]]; then
  echo "local-ssh.sh: unusable host name '$host'" >&2
  exit 255
fi
root=${KRO_LOCAL_SSH_ROOT:-${TMPDIR:-/tmp}/kro-local-ssh}
home="$root/$host"
mkdir -p "$home"
echo "$host" >>"$root/logins"
cd "$home" && HOME="$home" SHELL=/bin/bash exec bash -c "$*"
