#!/usr/bin/env bash
# The documents' commands, run as they stand there: the blocks marked
# "<!-- run: NAME -->" (scripts/doc-commands), in the source folder after the
# build, on fresh sites. The documents' /srv and /opt/qvelora are folders below a
# temporary one; nothing else of their text is changed.
#
#   docs_test.sh SOURCE-DIR BUILD-DIR CASE
#
# Cases:
#   sqlite       README: a sample site on SQLite, its directory server, the
#                conversions, the other forms of create, stop and drop
#   postgresql   README: an existing site pointed at databases made from the
#                schema files; the guide's pg_dump of them
#   installer    README and installer/README.md: a --no-kit site, the kit
#                installed by its installer, a test run, uninstalled
#   install      README: cmake --install, and a site served from the prefix
#   changeover   the administrator's guide's changeover procedure
#   directory    the error of a run whose site's own directory server is down
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
case=$3
work=$(mktemp -d /tmp/qvdocs.XXXXXX)
qvsite=$build/bin/qvsite

cleanup() {
  local status=$? dir
  if [ "$status" != 0 ] && [ -s "$work/out" ]; then
    echo "--- what the commands said:" >&2
    cat "$work/out" >&2
  fi
  for dir in "$work"/srv/*; do
    if [ -e "$dir/registry.reg" ]; then "$qvsite" drop "$dir" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "docs ($case): $*" >&2
  if [ -s "$work/commands" ]; then
    echo "--- the last commands run:" >&2
    cat "$work/commands" >&2
  fi
  exit 1
}

# The source folder as the documents see it: the build in build/, the schema
# files and scripts of the source.
mkdir -p "$work/src" "$work/srv"
ln -s "$build" "$work/src/build"
for f in suite scripts; do ln -s "$src/$f" "$work/src/$f"; done
: >"$work/out"
cd "$work/src"

# The commands of the blocks NAME of FILE, with the documents' folders below $work.
commands() {
  bash "$src/scripts/doc-commands" "$src/$1" "$2" |
    sed -e "s#/srv/#$work/srv/#g" -e "s#/opt/qvelora#$work/opt/qvelora#g"
}

# Runs the commands of FILE NAME in this shell, in the source folder, so that
# what one block exports the next one sees, as in the reader's terminal. Their
# output goes to $work/out; a failing command ends the test (set -e).
run_doc() {
  local script
  script=$(commands "$1" "$2")
  echo "== $1: $2" >>"$work/out"
  printf '%s\n' "$script" >"$work/commands"
  { eval "$script"; } >>"$work/out" 2>&1
}

expect() {  # every text must be in the output
  local text
  for text in "$@"; do
    grep -qF -- "$text" "$work/out" || fail "no \"$text\" in the output"
  done
}

pg_required() {
  [ -n "${QV_TEST_POSTGRES:-}" ] ||
    fail "QV_TEST_POSTGRES is not set: start the test servers with scripts/services and source services.env"
}

case $case in
  sqlite)
    pg_required
    run_doc README.md sqlite
    expect "TEST SUCCESSFUL" "CONVERSION SUCCESSFUL" "SpendLimit:"
    [ -f "$work/src/check.csv" ] || fail "no reconciliation check.csv"
    [ ! -e "$work/srv/shop/registry.reg" ] || fail "the site was not dropped"
    [ ! -e "$work/srv/big/registry.reg" ] || fail "the big site was not dropped"
    ;;
  postgresql)
    pg_required
    dbs="qvcommon qlisting qvendo qacquire qvmetabase"
    for db in $dbs; do dropdb --if-exists "shop_$db" 2>/dev/null; done
    # The existing site: the sample company on SQLite. Its data, as the site's
    # administrator would bring it: from PostgreSQL databases of the same
    # company (made by qvsite), with pg_dump.
    "$qvsite" create "$work/srv/shop" --sample >/dev/null 2>&1 || fail "qvsite create failed"
    "$qvsite" create "$work/srv/docref" --backend postgresql --sample --no-components >/dev/null 2>&1 ||
      fail "qvsite create --backend postgresql failed"
    run_doc README.md postgresql
    for db in $dbs; do
      pg_dump --data-only -d "docref_$db" | psql -X -q -v ON_ERROR_STOP=1 -d "shop_$db" >/dev/null ||
        fail "the sample data could not be loaded into shop_$db"
    done
    run_doc README.md postgresql-run
    expect "TEST SUCCESSFUL" "CONVERSION SUCCESSFUL"
    [ "$(psql -X -tA -d shop_qvcommon -c "SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY = 1")" = EUR ] ||
      fail "the home currency in shop_qvcommon is not the euro after the run"
    [ "$(psql -X -tA -U WWWappsMetabase -d shop_qvmetabase -c "SELECT COUNT(*) FROM OBJECT")" = 0 ] ||
      fail "the installer's login cannot read the metabase"
    mkdir -p "$work/srv/backup"
    run_doc docs/administrators-guide.md postgresql-backup
    for db in $dbs; do
      [ -s "$work/srv/backup/shop_$db.dump" ] || fail "no dump of shop_$db"
    done
    ;;
  installer)
    run_doc README.md installer
    expect "TEST SUCCESSFUL"
    "$qvsite" drop "$work/srv/shop" >/dev/null 2>&1
    : >"$work/out"
    run_doc installer/README.md installer
    expect "TEST SUCCESSFUL"
    ;;
  install)
    run_doc README.md install
    expect "TEST SUCCESSFUL"
    [ ! -e "$work/opt/qvelora/bin/install" ] || fail "cmake --install put an install program into bin/"
    for f in install mtxstop qvregsvr "Solution/configuration files/Solution.info"; do
      [ -e "$work/opt/qvelora/lib/qvelora/kit/$f" ] || fail "the kit's package lacks $f"
    done
    ;;
  changeover)
    "$qvsite" create "$work/srv/shop" --sample >/dev/null 2>&1 || fail "qvsite create failed"
    run_doc docs/administrators-guide.md changeover
    expect "TEST SUCCESSFUL" "CONVERSION SUCCESSFUL"
    for f in qvcommon.db members.ldif; do [ -s "$work/srv/backup/$f" ] || fail "no backup $f"; done
    ;;
  directory)
    # The site's own server, not running: the error says how to start it. Another
    # server that cannot be reached: the error stays as it is.
    site=$work/srv/shop
    "$qvsite" create "$site" --sample >/dev/null 2>&1 || fail "qvsite create failed"
    export QVELORA_REGISTRY=$site/registry.reg
    status=0
    "$build/bin/valtrane" test internal >"$work/out" 2>&1 || status=$?
    [ "$status" = 2 ] || fail "a run without the directory server exited with $status"
    expect "Can't contact LDAP server(8007203A). The site's own directory server is not running; \"qvsite start $site\" starts it." \
      "QBasis.ModifySpendLimit"
    "$build/bin/qvreg" add "HKLM\\SOFTWARE\\Site Server\\Membership\\AUOConfig\\1" /v ADsPath \
      /d "LDAP://%2F$(printf %s "$work" | sed 's#/#%2F#g')%2Fnowhere%2Fldapi/o=Q-Velora" /f >/dev/null
    status=0
    "$build/bin/valtrane" test internal >"$work/out" 2>&1 || status=$?
    [ "$status" = 2 ] || fail "a run without a reachable directory server exited with $status"
    expect "Can't contact LDAP server(8007203A)."
    if grep -qF "qvsite start" "$work/out"; then fail "a server that is not the site's own got the hint"; fi
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "docs ($case): the documented commands work as written"
