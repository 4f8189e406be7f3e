#!/usr/bin/env bash
# veltmon watch on a real terminal: runs it in a tmux pane of 100 x 30 against a moving
# haldo-demo and reads the screen with capture-pane. Checks that every refresh is drawn over
# the previous one (the header stays on the first row, the scrollback holds no older frame,
# the refresh count rises), that each link's row carries its round-trip chart, that the
# cursor is hidden while watching and shown again after Ctrl-C, which ends the watch with
# status 0.
# Usage: watch_tmux_check.sh VELTMON HALDO_DEMO. Exit 0 passed, 1 failed, 77 skipped (no tmux).
set -u
veltmon=$(realpath "$1")
demo=$(realpath "$2")
if ! command -v tmux >/dev/null; then
  echo "SKIP: tmux is not installed (scripts/deps.sh installs it)"
  exit 77
fi
scratch=$(mktemp -d)
socket="veltmon-test-$$"  # a tmux server of our own, not the user's
demo_pid=
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null
  if [ -n "$demo_pid" ]; then
    kill "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  echo "--- screen"
  tmux -L "$socket" capture-pane -p -t watch 2>/dev/null
  exit 1
}

(cd "$scratch" && exec "$demo" --listen 127.0.0.1:0 >"$scratch/demo.out" 2>&1 </dev/null) &
demo_pid=$!
for _ in $(seq 100); do  # at most 10 s
  [ -s "$scratch/demo.out" ] && break
  sleep 0.1
done
address=$(head -n 1 "$scratch/demo.out")
[[ "$address" =~ ^127\.0\.0\.1:[0-9]+$ ]] || fail "haldo-demo did not start: $(cat "$scratch/demo.out")"

# -u: the pane is UTF-8 whatever the locale of the test run.
LC_ALL=C.UTF-8 tmux -u -L "$socket" -f /dev/null new-session -d -s watch -x 100 -y 30 \
  "$veltmon -c $address watch tokyo-backup -i 0.2; echo \"EXIT=\$?\"; sleep 60"

screen() { tmux -L "$socket" capture-pane -p -t watch; }
# Waits until the screen shows refresh N or more; at most 10 s.
wait_refresh() {
  for _ in $(seq 100); do
    count=$(screen | sed -n 's/.*refresh \([0-9]*\) every.*/\1/p' | head -n 1)
    [ -n "$count" ] && [ "$count" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "no refresh $1 within 10 s"
}

wait_refresh 3
first=$(screen)
first_count=$count
wait_refresh $((first_count + 5))
second=$(screen)
history=$(tmux -L "$socket" capture-pane -p -t watch -S -1000)

header="^veltmon  $address  refresh [0-9]+ every 0.2 s  "
[[ "$(head -n 1 <<<"$first")" =~ $header ]] || fail "first screen does not start with the header"
[[ "$(head -n 1 <<<"$second")" =~ $header ]] || fail "later screen does not start with the header"
[ "$(grep -c "refresh [0-9]* every" <<<"$history")" -eq 1 ] ||
  fail "the pane's history holds more than one frame: the redraw scrolled"
[ "$(grep -c '^connection 51c8e2a04f9d7b36  tokyo-backup  (3 links)$' <<<"$second")" -eq 1 ] ||
  fail "the connection line is not on the screen exactly once"
# Rows of the three links: id, status, rtt, tt, two rates, errors, nat, then the chart of at
# least 5 samples (8 refreshes so far) and its range.
chart_rows=$(grep -cE '^ +[123] +[01] +[0-9]+ +[0-9]+ +[-0-9./s]+ +[-0-9./s]+ +[0-9]+ +[0-9]+  [▁▂▃▄▅▆▇█]{5,} [0-9]+-[0-9]+$' <<<"$second")
[ "$chart_rows" -eq 3 ] || fail "$chart_rows link rows with a chart, 3 expected"
grep -qE '^               [▁▂▃▄▅▆▇█]{5,}  [0-9]+-[0-9]+ ms$' <<<"$second" ||
  fail "no round-trip chart under the connection's round trip"
[ "$(tmux -L "$socket" display -p -t watch '#{cursor_flag}')" = 0 ] ||
  fail "the cursor is visible while watching"

tmux -L "$socket" send-keys -t watch C-c
for _ in $(seq 50); do
  screen | grep -q 'EXIT=' && break
  sleep 0.1
done
screen | grep -qE '^(\^C)?EXIT=0$' || fail "Ctrl-C did not end the watch with status 0"
[ "$(tmux -L "$socket" display -p -t watch '#{cursor_flag}')" = 1 ] ||
  fail "the cursor is still hidden after the watch"
screen | grep -q '^connection 51c8e2a04f9d7b36' || fail "the last frame did not stay on the screen"
echo "watch redrew in place from refresh $first_count to $count, with 3 link charts"
