#!/usr/bin/env bash
# mtxstop run by hand: it waits as long as the site's MtxStopTimeout says unless
# --timeout is given, and refuses a setting that is no number of seconds. The run
# lock is held by flock(1), as a conversion run of another process holds it.
#
#   mtxstop_test.sh MTXSTOP
set -euo pipefail
mtxstop=$1
work=$(mktemp -d /tmp/qvmtxstop.XXXXXX)
trap 'rm -rf "$work"' EXIT
registry=$work/registry.reg
failures=0

site() {  # the site's registry file, with MtxStopTimeout = $1 ("" for none)
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora]\n"InstallDir"="%s"\n' "$work" >"$registry"
  [ -z "$1" ] || printf '"MtxStopTimeout"="%s"\n' "$1" >>"$registry"
}

# setting | lock held | arguments | exit status | text on standard error
while IFS='|' read -r setting held args status text; do
  site "$setting"
  if [ "$held" = yes ]; then
    # shellcheck disable=SC2086
    out=$(flock "$registry.runlock" "$mtxstop" --registry "$registry" $args 2>&1) && rc=0 || rc=$?
  else
    # shellcheck disable=SC2086
    out=$("$mtxstop" --registry "$registry" $args 2>&1) && rc=0 || rc=$?
  fi
  if [ "$rc" != "$status" ] || [[ "$out" != *"$text"* ]]; then
    echo "FAILED: MtxStopTimeout='$setting' lock held: $held args: '$args': exit $rc (expected $status)" >&2
    echo "  said: $out" >&2
    echo "  expected to contain: $text" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
0|yes||1|still holds its run lock
0|yes||1|after 0 seconds
1|yes||1|after 1 seconds
|yes|--timeout 0|1|after 0 seconds
soon|yes|--timeout 0|1|after 0 seconds
0|no||0|
soon|no||2|MtxStopTimeout
soon|no||2|"soon", not a number of seconds
-5|no||2|not a number of seconds
|no|--timeout soon|2|the timeout must be a number of seconds
CASES
[ "$failures" = 0 ] || exit 1
echo "mtxstop: every case as expected"
