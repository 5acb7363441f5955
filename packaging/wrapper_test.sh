#!/usr/bin/env bash
# wrapper_test - the run wrapper hands the two passwords of the credentials file
# to the gateway as arguments, never through the environment, and refuses
# credentials it cannot pass safely. Usage: wrapper_test.sh pmdorvan-run.in
set -euo pipefail
template=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/etc/pmdorvan" "$work/creds"

# A stand-in gateway that records its arguments and its environment.
cat > "$work/bin/PMDORVAN" <<'SH'
#!/bin/sh
printf '%s\n' "$@" > "$(dirname "$0")/args"
basename "$0" > "$(dirname "$0")/ran"
env > "$(dirname "$0")/env"
exit 7
SH
chmod +x "$work/bin/PMDORVAN"
cp "$work/bin/PMDORVAN" "$work/bin/PMDORVN2"
sed -e "s|@PMD_FULL_BINDIR@|$work/bin|" -e "s|@PMD_FULL_SYSCONFDIR@|$work/etc|" \
  "$template" > "$work/pmdorvan-run"
chmod +x "$work/pmdorvan-run"

fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}

# Through systemd's credentials directory, CR LF line ends, default program.
printf 'Secret1\r\nDuSecret2\r\n' > "$work/creds/pmdorvan"
set +e
CREDENTIALS_DIRECTORY=$work/creds "$work/pmdorvan-run" > "$work/out" 2>&1
rc=$?
set -e
check "gateway's exit code passed on" test "$rc" -eq 7
check "PMDORVN2 is the default program" test "$(cat "$work/bin/ran")" = PMDORVN2
check "arguments are the passwords and the configuration" \
  diff <(printf 'Secret1\nDuSecret2\n%s\n' "$work/etc/pmdorvan/pmdorvan.conf") "$work/bin/args"
check "passwords not in the gateway's environment" \
  bash -c "! grep -q -e Secret1 -e DuSecret2 '$work/bin/env'"

# By hand: PMDORVAN with its own configuration, a last line without newline.
printf 'pw-a\npw-b' > "$work/etc/pmdorvan/credentials"
chmod 600 "$work/etc/pmdorvan/credentials"
rm -f "$work/bin/args"
set +e
env -u CREDENTIALS_DIRECTORY "$work/pmdorvan-run" PMDORVAN /x/gw.conf > "$work/out" 2>&1
rc=$?
set -e
check "by hand: PMDORVAN started with the file's passwords" \
  diff <(printf 'pw-a\npw-b\n/x/gw.conf\n') "$work/bin/args"
check "by hand: the program word chooses PMDORVAN" test "$(cat "$work/bin/ran")" = PMDORVAN
# The setting chooses the program; a configuration alone is the only word.
set +e
env -u CREDENTIALS_DIRECTORY PMDORVAN_PROGRAM=PMDORVAN "$work/pmdorvan-run" /y/gw.conf > "$work/out" 2>&1
set -e
check "PMDORVAN_PROGRAM chooses PMDORVAN" test "$(cat "$work/bin/ran")" = PMDORVAN
check "a lone word is the configuration" test "$(tail -n 1 "$work/bin/args")" = /y/gw.conf

refuse() {  # refuse DESCRIPTION CREDENTIAL-CONTENT MODE EXPECTED-TEXT [ARGS...]
  local what=$1 content=$2 mode=$3 text=$4; shift 4
  printf '%b' "$content" > "$work/etc/pmdorvan/credentials"
  chmod "$mode" "$work/etc/pmdorvan/credentials"
  rm -f "$work/bin/args"
  set +e
  env -u CREDENTIALS_DIRECTORY "$@" "$work/pmdorvan-run" > "$work/out" 2>&1
  local rc=$?
  set -e
  check "refuses $what" bash -c "[ $rc -eq 101 ] && [ ! -e '$work/bin/args' ] && grep -q '$text' '$work/out'"
}
refuse "a file others can read"      'a\nb\n'   644 "readable by others"
refuse "a missing second password"   'a\n'      600 "two non-empty lines"
refuse "an empty first password"     '\nb\n'    600 "two non-empty lines"
refuse "a password with a blank"     'a b\nc\n' 600 "blank or tab"
refuse "a password with a tab"       'a\nb\tc\n' 600 "blank or tab"
refuse "an unknown program"          'a\nb\n'   600 "unknown program" PMDORVAN_PROGRAM=/bin/sh
rm -f "$work/etc/pmdorvan/credentials"
set +e
env -u CREDENTIALS_DIRECTORY "$work/pmdorvan-run" > "$work/out" 2>&1
rc=$?
set -e
check "refuses a missing credentials file" bash -c "[ $rc -eq 101 ] && grep -q 'not found' '$work/out'"
exit $fails
