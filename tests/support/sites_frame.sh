# shellcheck shell=bash
# sites_frame - what every test over two sites (scripts/sites) shares: a run
# folder, lines that count failures, and an end that stops the sites and
# keeps the run's files only when something failed. Sourced after
# scripts/sites:
#   sites_frame_start NAME PREFIX   $run is a new folder /tmp/PREFIXxxxxxx
#   ok TEXT / bad TEXT / check TEXT COMMAND...   ($failed is 1 after a bad)

# shellcheck disable=SC2317  # run by the trap
sites_frame_end() {
  sites_down
  if [ "$failed" -eq 0 ]; then rm -rf "$run"; else echo "$sites_frame_name: the run is kept in $run"; fi
}

sites_frame_start() {
  sites_frame_name=$1
  run=$(mktemp -d "/tmp/$2XXXXXX") || exit 1
  failed=0
  trap sites_frame_end EXIT
}

ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; failed=1; }
check() {  # check WHAT COMMAND...
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
