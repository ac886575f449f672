#!/usr/bin/env bash
# The result of one scenario from the VM's console log: passes only on its
# PASS marker; otherwise shows what the VM printed for it.
#   vm-result.sh LOG SCENARIO
set -uo pipefail
log=$1 name=$2

if [ ! -f "$log" ]; then
    echo "no console log $log: the VM did not run" >&2
    exit 1
fi
console=$(tr -d '\r' <"$log")
section=$(sed -n "/^@@BEGIN $name\$/,/^@@END $name\$/p" <<<"$console")
result=$(grep -E "^@@RESULT $name (PASS|FAIL)( |\$)" <<<"$console" | tail -n1)

if [ "$result" = "@@RESULT $name PASS" ]; then
    echo "$section"
    exit 0
fi
if [ -n "$section" ]; then
    echo "$section"
else
    echo "scenario $name did not run; end of the console:"
    tail -n 60 <<<"$console"
fi
echo "${result:-no result for $name}" >&2
exit 1
