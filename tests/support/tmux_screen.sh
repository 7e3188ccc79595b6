# Sourced by the end-to-end scripts that drive a dashboard in a detached tmux window: reading the
# window's screen and waiting, with a bound, for what it should show. Needs the caller's `T` array
# (the tmux command with its socket), its window named `d` and its `fail` function.

screen() { "${T[@]}" capture-pane -p -t d; }
# Line $1 of the screen, counting from 0.
line() { screen | sed -n "$(($1 + 1))p"; }
# Runs a check until it holds, for at most 10 s.
eventually() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
shows() { screen | grep -qF -- "$1"; }
wait_for() { eventually shows "$1" || fail "screen never showed: $1"; }
# A frame reaches tmux in several reads: its last line in a 50-line window holds the bottom-right
# corner of the lowest panel once the whole frame is drawn.
frame_drawn() { line 49 | grep -qF "┘"; }
