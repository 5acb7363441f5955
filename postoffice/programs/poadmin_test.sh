#!/usr/bin/env bash
# poadmin_test - the admin command's subcommands and exit codes, one table row
# a call, run in order over one scratch post office (later rows see what
# earlier ones did). Usage: poadmin_test.sh BIN-DIR
# Checks below read "[ A ] && B || report the failure": the report is meant
# to run when either part fails.
# shellcheck disable=SC2015
set -euo pipefail
bin=$(cd "$1" && pwd)
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
cd "$d"
printf 'from-file\n' > pw.txt
printf '' > empty.txt
printf 'no line end' > text.txt
printf 'foreign@far.example %s/po DORVAN\n' "$d" > net.map
printf 'only two-words\n' > bad.map
printf 'dorvan@hq.example %s/po DORVAN 10.0.0.2\nadmin@hq.example %s/po ADMIN any\n' "$d" "$d" > deliver.map
printf 'x\n' | "$bin/poadmin" create open-to-all OPEN - > /dev/null && chmod 755 open-to-all

fails=0
# Each row: EXIT-CODE|STANDARD-INPUT|WORDS (tab-separated)|TEXT ON STDOUT OR STDERR ("" for any)
T=$'\t'
rows=(
  "0|hq-pw|create${T}po${T}HQ${T}-|created post office HQ in po"
  "73||create${T}po${T}HQ${T}x|holds a post office already"
  "64||create${T}po2${T}HQ|usage: poadmin create"
  "64||create${T}po2${T}HQ${T}pw${T}more|unexpected word \"more\""
  "65||create${T}po2${T}H Q${T}pw|not a valid name"
  "0||adduser${T}po${T}alice${T}--password-file${T}pw.txt|added user alice"
  "65||adduser${T}po${T}bob${T}--password-file${T}empty.txt|is empty"
  "66||adduser${T}po${T}bob${T}--password-file${T}none.txt|cannot read password file none.txt"
  "65||adduser${T}po${T}bob${T}-|no password on standard input"
  "0|bob-pw|adduser${T}po${T}bob${T}-|added user bob"
  "0||adduser${T}po${T}DORVAN${T}dv-pw|added user DORVAN"
  "73||adduser${T}po${T}Alice${T}pw|in the directory already"
  "66||adduser${T}nowhere${T}carol${T}pw|does not exist"
  "0||addpo${T}po${T}FAR${T}DORVAN: foreign@far.example|added remote post office FAR"
  "0||addpo${T}po${T}LOST${T}DORVAN: lost@nowhere.example|added remote post office LOST"
  "0||addpo${T}po${T}LAN${T}SMTP: other route|added remote post office LAN"
  "65||addpo${T}po${T}BAD${T}DORVAN|no foreign address after a colon"
  "65||addpo${T}po${T}BAD${T}DORVAN: a b@far.example|it holds a blank"
  "65||addpo${T}po${T}BAD${T}DORVAN: far.example|it has no '@'"
  "65||addpo${T}po${T}BAD${T}DORVAN: a@far..example|has an empty label"
  "64||submit${T}po${T}--bounce${T}admin|it has no '@'"
  "64||submit${T}po${T}--bounce${T}admin@hq@example|more than one '@'"
  "64||submit${T}po${T}--bounce${T}foreign@far.example|the Dorvan-user's address of remote post office FAR"
  "64||submit${T}po${T}--bounce${T}dorvan@hq.example${T}--map${T}deliver.map|opens only to 10.0.0.2: that is the Dorvan-user's address"
  "0||send${T}po${T}alice${T}--to${T}bob${T}--to${T}bob at FAR${T}--subject${T}Hi${T}--text${T}hello|sent a message from alice at HQ: 2 copies"
  "0||send${T}po${T}bob${T}--to${T}alice${T}--subject${T}Cut${T}--text-file${T}text.txt|1 copy"
  "65||send${T}po${T}bob${T}--to${T}nobody at HQ|undeliverable address"
  "66||send${T}po${T}carol${T}--to${T}bob|no user \"carol\""
  "64||send${T}po${T}bob${T}--frob${T}x|unknown option"
  "0||list${T}po${T}bob|Subject"
  "0||list${T}po${T}bob|-- 1 message, 6 bytes"
  "0||list${T}po${T}outbox|(no messages)"
  "64||list${T}po${T}bob${T}extra|unexpected word"
  "66||list${T}po${T}carol|no mailbox"
  "0||status${T}po|queue:FAR                            1"
  "0||status${T}po|-- 8 boxes, 3 messages, 23 bytes"
  "0||send${T}po${T}alice${T}--to${T}x@far.example${T}--subject${T}Far${T}--text${T}far|1 copy"
  "0||queue${T}po|4  alice at HQ             x@far.example"
  "0||queue${T}po|-- 4 messages, 27 bytes"
  "0||move${T}po${T}outbox${T}--all${T}queue:LAN|moved 1 message of outbox to queue:LAN at post office HQ"
  "0||move${T}po${T}queue:LAN${T}--older-than${T}1${T}outbox|moved 0 messages of queue:LAN to outbox at post office HQ, dated more than 1 day ago"
  "0||delete${T}po${T}queue:LAN${T}--all|deleted message 1 of queue:LAN (\"Far\" from alice at HQ)"
  "65||delete${T}po${T}queue:LAN${T}--older-than${T}soon|not a number of days"
  "64||delete${T}po${T}queue:LAN${T}--all${T}more|unexpected word"
  "0||show${T}po${T}alice${T}1|no line end"
  "65||show${T}po${T}alice${T}one|not a message number"
  "66||show${T}po${T}alice${T}7|no message 7 in alice"
  "0||move${T}po${T}bob${T}1${T}DORVAN|moved message 1 of bob to DORVAN as number 1"
  "65||move${T}po${T}DORVAN${T}1${T}DORVAN|already"
  "0||delete${T}po${T}DORVAN${T}1|deleted message 1 of DORVAN"
  "66||delete${T}po${T}DORVAN${T}1|no message 1 in DORVAN"
  "0|new-pw|passwd${T}po${T}alice${T}-|changed the password of user alice"
  "0||passwd${T}po${T}hq${T}--password-file${T}pw.txt|changed the password of post office HQ"
  "65||passwd${T}po${T}FAR${T}pw|has no password"
  "66||passwd${T}po${T}carol${T}pw|no user \"carol\""
  "65||deluser${T}po${T}alice|holds 1 message"
  "0||deluser${T}po${T}alice${T}--force|removed user alice from post office HQ, and 1 message with it"
  "66||deluser${T}po${T}alice|no user \"alice\""
  "65||delpo${T}po${T}FAR|the queue of FAR holds 1 message"
  "0||delpo${T}po${T}FAR${T}--force|removed remote post office FAR"
  "0||relay${T}net.map|remote post office LOST of $d/po (lost@nowhere.example) is in no route"
  "78||relay${T}net.map${T}$d/po${T}/srv/po|post office /srv/po is in no route: its outbox was not read"
  "78||relay${T}none.map|cannot read network map none.map"
  "78||relay${T}bad.map|line 1: expected"
  "78||list${T}open-to-all${T}outbox|others can read the post office"
  "64||frobnicate|unknown subcommand"
  "64|||no subcommand"
  "0||--help|exit codes:"
  "0||--version|poadmin (PMDORVAN)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r want input words text <<< "$row"
  IFS=$T read -r -a argv <<< "$words"
  rc=0
  out=$(printf '%s' "${input:+$input$'\n'}" | "$bin/poadmin" "${argv[@]}" 2>&1) || rc=$?
  if [ "$rc" = "$want" ] && { [ -z "$text" ] || grep -qiF -- "$text" <<< "$out"; }; then
    echo "ok   poadmin ${words//$T/ } -> $rc"
  else
    echo "FAIL poadmin ${words//$T/ }: exit $rc (want $want), output:"
    # shellcheck disable=SC2001  # every line of it indented
    sed 's/^/       /' <<< "$out"
    fails=1
  fi
done

# Every subcommand that changes something says so in exactly one line.
rc=0
out=$("$bin/poadmin" adduser po erin erin-pw 2>&1) || rc=$?
if [ "$rc" != 0 ] || [ "$(wc -l <<< "$out")" != 1 ]; then echo "FAIL adduser output not one line: $out"; fails=1; fi
# show ends its output with a line end even when the text item has none.
"$bin/poadmin" send po erin --to bob --text-file text.txt > /dev/null
[ "$("$bin/poadmin" show po bob 2 | tail -c 1 | od -An -c | tr -d ' ')" = '\n' ] ||
  { echo "FAIL show does not end with a line end"; fails=1; }
# A password read from standard input is the one stored: EXPORT takes it.
printf 'new-bob\n' | "$bin/poadmin" passwd po bob - > /dev/null
"$bin/EXPORT.exe" bob new-bob "$d/po" "@$d/ex" NAME/1 > /dev/null ||
  { echo "FAIL EXPORT refuses the password set through standard input"; fails=1; }
# --help lists every subcommand, submit and keep among them, before the
# paragraph of exit codes.
help=$("$bin/poadmin" --help)
for c in create adduser addpo passwd deluser delpo directory status send list show move delete \
         queue relay keep submit; do
  line=$(grep -n "^  $c " <<< "$help" | head -1 | cut -d: -f1)
  codes=$(grep -n "^Exit codes" <<< "$help" | cut -d: -f1)
  [ -n "$line" ] && [ "$line" -lt "$codes" ] || { echo "FAIL --help does not list $c before the exit codes"; fails=1; }
done
# A password typed at a terminal is asked twice; two that differ change nothing.
tty_password() {  # tty_password FIRST SECOND WORDS...: the exit code, typed at a pty
  python3 - "$@" <<'PY'
import os, pty, signal, sys
signal.alarm(20)  # a second prompt that never comes fails the case
first, second, words = sys.argv[1], sys.argv[2], sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(words[0], words)
seen = b""
for answer in (first, second):
    while b": " not in seen:
        seen += os.read(fd, 1024)
    seen = b""
    os.write(fd, answer.encode() + b"\n")
try:
    while os.read(fd, 1024):
        pass
except OSError:
    pass
sys.exit(os.waitpid(pid, 0)[1] >> 8)
PY
}
rc=0; tty_password tty-pw tty-pw "$bin/poadmin" adduser "$d/po" carol - > /dev/null || rc=$?
[ "$rc" = 0 ] && "$bin/EXPORT.exe" carol tty-pw "$d/po" "@$d/ex" NAME/1 > /dev/null ||
  { echo "FAIL a password typed twice at a terminal (exit $rc)"; fails=1; }
rc=0; tty_password one two "$bin/poadmin" passwd "$d/po" carol - > /dev/null || rc=$?
[ "$rc" = 65 ] && "$bin/EXPORT.exe" carol tty-pw "$d/po" "@$d/ex" NAME/1 > /dev/null ||
  { echo "FAIL two passwords that differ at a terminal: exit $rc, want 65 and no change"; fails=1; }
# Permission: another user than the owner is told so, not that there is no
# post office (root reads anything, so this runs as nobody when we are root).
if [ "$(id -u)" = 0 ] && command -v setpriv > /dev/null; then
  chmod 711 "$d"
  rc=0
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin/poadmin" list "$d/po" bob 2>&1) || rc=$?
  if [ "$rc" = 77 ] && grep -q 'permission denied' <<< "$out"; then
    echo "ok   another user's post office -> 77"
  else
    echo "FAIL another user's post office: exit $rc (want 77): $out"; fails=1
  fi
  # Behind a directory that user cannot enter: still permission denied, 77.
  mkdir -m 700 "$d/private"
  rc=0
  out=$(setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin/poadmin" list "$d/private/po" bob 2>&1) || rc=$?
  [ "$rc" = 77 ] && grep -q 'permission denied' <<< "$out" ||
    { echo "FAIL a post office behind a closed directory: exit $rc (want 77): $out"; fails=1; }
  # Root on another user's post office is refused, naming the owner, and
  # leaves nothing of root's in it.
  mkdir "$d/theirs" && chown nobody "$d/theirs"
  printf 'pw\n' | setpriv --reuid=nobody --regid=nogroup --clear-groups "$bin/poadmin" create "$d/theirs/po" THEIRS - > /dev/null
  printf 'x@theirs.example %s/theirs/po ADMIN\n' "$d" > theirs.map
  for words in "list${T}$d/theirs/po${T}outbox" "adduser${T}$d/theirs/po${T}eve${T}pw" "relay${T}theirs.map" \
               "submit${T}$d/theirs/po${T}--bounce${T}admin@hq.example${T}--sendmail${T}/bin/true"; do
    IFS=$T read -r -a argv <<< "$words"
    rc=0
    out=$("$bin/poadmin" "${argv[@]}" 2>&1) || rc=$?
    [ "$rc" = 77 ] && grep -q 'belongs to nobody' <<< "$out" ||
      { echo "FAIL root on another user's post office (${argv[0]}): exit $rc (want 77): $out"; fails=1; }
  done
  [ -z "$(find "$d/theirs" -user root)" ] || { echo "FAIL root left files in another user's post office"; fails=1; }
  mkdir "$d/theirs-new" && chown nobody "$d/theirs-new"
  rc=0
  out=$("$bin/poadmin" create "$d/theirs-new" NEW pw 2>&1) || rc=$?
  [ "$rc" = 77 ] && [ -z "$(ls -A "$d/theirs-new")" ] ||
    { echo "FAIL root's create in another user's empty directory: exit $rc (want 77): $out"; fails=1; }
  # submit on a disk too full for the mail form of a message: 75, the
  # message kept for the next run.
  mkdir "$d/small"
  if mount -t tmpfs -o size=3m,mode=700 pmd-small "$d/small" 2> /dev/null; then
    # Unmounted right after: no keeper may still hold the store there.
    export PO_KEEPER=off
    printf 'pw\n' | "$bin/poadmin" create "$d/small/po" SMALL - > /dev/null
    "$bin/poadmin" adduser "$d/small/po" ann pw > /dev/null
    head -c 1700000 /dev/urandom > big.bin
    "$bin/poadmin" send "$d/small/po" ann --to x@far.example --attach big.bin > /dev/null
    rc=0
    out=$("$bin/poadmin" submit "$d/small/po" --bounce admin@hq.example --sendmail /bin/true 2>&1) || rc=$?
    left=$("$bin/poadmin" list "$d/small/po" outbox | grep -c '^ *1 ')
    umount "$d/small"
    unset PO_KEEPER
    [ "$rc" = 75 ] && [ "$left" = 1 ] && grep -q 'No space left on device; the outbox waits' <<< "$out" ||
      { echo "FAIL submit on a full disk: exit $rc (want 75), $left left: $out"; fails=1; }
  else
    echo "skip submit on a full disk: no tmpfs can be mounted here"
  fi
else
  echo "skip the permission case: it needs root (to act as another user) and setpriv"
fi
exit $fails
