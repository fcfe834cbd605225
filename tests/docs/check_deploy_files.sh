#!/usr/bin/env bash
# Checks the deployment examples with the tools that read them: deploy/qo_core.service with
# `systemd-analyze verify` (its ExecStart pointed at the built qo_core, which verify requires to
# exist) and deploy/qo_core.logrotate with `logrotate -d` (its log path pointed at a scratch file).
# Usage: check_deploy_files.sh <repository> <built qo_core>. Exits 77 (skipped) when neither tool is
# installed; a tool that is missing while the other is there is named and skipped.
set -euo pipefail
repo=$1
binary=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
checked=0

if command -v systemd-analyze >/dev/null; then
  unit="$scratch/qo_core.service"
  sed "s#^ExecStart=/usr/local/bin/qo_core #ExecStart=$binary #" "$repo/deploy/qo_core.service" >"$unit"
  grep -q "^ExecStart=$binary " "$unit" || { echo "deploy/qo_core.service: no ExecStart=/usr/local/bin/qo_core line"; exit 1; }
  # verify prints problems it does not count as errors too; any output is a finding.
  out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; echo "systemd-analyze verify failed"; exit 1; }
  if [ -n "$out" ]; then
    echo "$out"
    echo "systemd-analyze verify printed findings"
    exit 1
  fi
  for line in "Restart=on-failure" "KillSignal=SIGTERM" "TimeoutStopSec=" "WorkingDirectory=" "User="; do
    grep -q "^$line" "$unit" || { echo "deploy/qo_core.service: no $line line"; exit 1; }
  done
  echo "deploy/qo_core.service: systemd-analyze verify passed"
  checked=$((checked + 1))
else
  echo "systemd-analyze not installed: the unit is not checked"
fi

if command -v logrotate >/dev/null || [ -x /usr/sbin/logrotate ]; then
  logrotate=$(command -v logrotate || echo /usr/sbin/logrotate)
  mkdir "$scratch/log"
  echo "a line" >"$scratch/log/qo_core.log"
  sed "s#^/var/lib/qo_core/qo_core.log #$scratch/log/qo_core.log #" "$repo/deploy/qo_core.logrotate" \
    >"$scratch/qo_core.logrotate"
  grep -q "^$scratch/log/qo_core.log " "$scratch/qo_core.logrotate" ||
    { echo "deploy/qo_core.logrotate: no /var/lib/qo_core/qo_core.log block"; exit 1; }
  grep -q "copytruncate" "$scratch/qo_core.logrotate" || { echo "deploy/qo_core.logrotate: no copytruncate"; exit 1; }
  out=$("$logrotate" -d -s "$scratch/state" "$scratch/qo_core.logrotate" 2>&1) ||
    { echo "$out"; echo "logrotate -d failed"; exit 1; }
  if grep -q "^error:" <<<"$out"; then
    echo "$out"
    echo "logrotate -d reported errors"
    exit 1
  fi
  grep -q "considering log $scratch/log/qo_core.log" <<<"$out" ||
    { echo "$out"; echo "logrotate -d did not consider the log"; exit 1; }
  echo "deploy/qo_core.logrotate: logrotate -d passed"
  checked=$((checked + 1))
else
  echo "logrotate not installed: the example is not checked"
fi

[ "$checked" -gt 0 ] || exit 77
