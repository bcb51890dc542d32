#!/usr/bin/env bash
# The README's first command, without its set-up and build (the test build is
# used): a fresh sample site with the kit installed by its installer, every
# conversion run with its reconciliation, then a second run that finds nothing
# left to convert and changes nothing.
#
#   quickstart_test.sh SOURCE-DIR BUILD-DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/qvquick.XXXXXX)
site=$work/site
cleanup() {
  "$build/bin/qvsite" drop "$site" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "quick start: $*" >&2
  exit 1
}

export QV_DEMO_SKIP_BUILD=1 QV_BUILD_DIR=$build
bash "$src/scripts/demo" --site "$site" --reset >"$work/first.out" 2>&1 || {
  cat "$work/first.out" >&2
  fail "the first run failed"
}
out=$(cat "$work/first.out")
for expected in "TEST SUCCESSFUL" "CONVERSION SUCCESSFUL"; do
  grep -q "^$expected" <<<"$out" || fail "no '$expected' in the output"
done
if grep -qE "^(Error|Warning)$" <<<"$out"; then fail "a run reported an error or a warning"; fi
for csv in "$site"/reconcile-internal.csv "$site"/reconcile-external.csv; do
  [ -f "$csv" ] || fail "no reconciliation $csv"
  # Every line but the header says OK, and something was restated.
  bad=$(awk -F, 'NR > 1 && $NF != "OK\r" && $NF != "OK"' "$csv")
  [ -z "$bad" ] || fail "reconciliation lines not OK in $csv: $bad"
  rows=$(awk -F, '$1 == "TOTAL" { print $4 }' "$csv")
  [ "${rows:-0}" -gt 0 ] || fail "nothing was restated in $csv"
done
grep -q '^SPENDLIMIT,' "$site/reconcile-internal.csv" || fail "no member's spend limit was reconciled"
[ "$(sqlite3 "$site/qvcommon.db" "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1")" = EUR ] ||
  fail "the home currency is not the euro after the run"

before=$(for db in "$site"/*.db; do sqlite3 "$db" .dump; done | sha256sum)
bash "$src/scripts/demo" --site "$site" >"$work/second.out" 2>&1 || {
  cat "$work/second.out" >&2
  fail "the second run failed"
}
grep -q "Nothing is left to convert" "$work/second.out" || {
  cat "$work/second.out" >&2
  fail "the second run did not find the site converted"
}
after=$(for db in "$site"/*.db; do sqlite3 "$db" .dump; done | sha256sum)
[ "$before" = "$after" ] || fail "the second run changed a database"
echo "quick start: converted, reconciled, and a second run changed nothing"
