#!/usr/bin/env bash
# readme_test - runs the README's by-hand quick start as it stands, in a
# scratch folder: the block marked "<!-- test: quick-start" with only its two
# folder lines (bin=, site=) pointed at this build and the scratch folder, the
# passwords typed on standard input. It must end with bob's reply in alice's
# mailbox. Usage: readme_test.sh README BIN-DIR
set -euo pipefail
readme=$1
bin=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The fenced block after the marker line.
awk '/^<!-- test: quick-start/ {armed = 1; next}
     armed && /^```/ {if (inside) exit; inside = 1; next}
     inside {print}' "$readme" > "$scratch/raw.sh"
[ -s "$scratch/raw.sh" ] || { echo "FAIL no quick-start block marked in $readme"; exit 1; }
sed -E -e "s|^bin=\\\$PWD/build/bin\$|bin=$bin|" \
       -e "s|^site=\\\$HOME/pmdorvan-sites( .*)?\$|site=$scratch/sites|" \
       "$scratch/raw.sh" > "$scratch/steps.sh"
changed=$(diff "$scratch/raw.sh" "$scratch/steps.sh" | grep -c '^>' || true)
[ "$changed" = 2 ] || { echo "FAIL the block's bin= and site= lines were not found as expected"; exit 1; }

fails=0
check() {  # check DESCRIPTION CONDITION...
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; fails=1; fi
}

# The answers to the prompts, in the block's order.
answers='hq-po-pw\nhq-dorvan-pw\nalice-pw\nhq-admin-pw\nfar-po-pw\nfar-dorvan-pw\nbob-pw\nfar-admin-pw\n'
rc=0
(cd "$scratch" && printf '%b' "$answers" | env -u TMP bash -euo pipefail steps.sh) > "$scratch/out" 2>&1 || rc=$?
check "every step of the quick start succeeds" test "$rc" = 0
[ "$rc" = 0 ] || sed 's/^/       /' "$scratch/out"
[ "${PMD_README_SHOW:-}" = "" ] || cat "$scratch/out"

po=$scratch/sites
inbox=$("$bin/poadmin" list "$po/hq/po" alice 2>&1 || true)
check "bob's reply is in alice's mailbox" grep -q 'bob at FAR .*Re: Hello' <<< "$inbox"
check "alice's message reached bob" \
  bash -c "'$bin/poadmin' list '$po/far/po' bob | grep -q 'alice at HQ .*Hello'"
check "nothing is left on the way" \
  bash -c "! '$bin/poadmin' status '$po/hq/po' | grep -E '^(DORVAN|queue:FAR|outbox) +[1-9]' &&
           ! '$bin/poadmin' status '$po/far/po' | grep -E '^(DORVAN|queue:HQ|outbox) +[1-9]'"
check "the gateways logged no error" bash -c "! grep -h 'ERROR' '$po'/*/gateway.log"
check "credentials files are their owner's alone" \
  bash -c "[ \"\$(stat -c %a '$po/hq/credentials' '$po/far/credentials' | sort -u)\" = 600 ]"
[ $fails = 0 ] || [ "$rc" != 0 ] || { echo "output of the steps:"; sed 's/^/       /' "$scratch/out"; }
exit $fails
