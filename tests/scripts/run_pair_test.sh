#!/usr/bin/env bash
# scripts/run --pair keeps a try-out inside .cache/run: on a display and a session bus of the test's own, with
# HOME a folder of its own, it starts the two PCs from the built programs (--no-build) out of a copy of the script
# in a scratch checkout, and the test checks where each PC keeps its data, configuration, sign-in entry,
# secrets' key and receive folder, that both talk only to the run's own servers on 127.0.0.1, that under a window
# manager that keeps windows wholly on the screen (openbox) neither window covers the other's cards, that a second
# run stops without starting anything, that the run ends its PCs and servers, and that HOME stays as it was.
#
#   run_pair_test.sh SOURCE_DIR BUILD_DIR
#
# Exits 77 (skipped) on a machine without Xvfb, dbus-daemon, openbox or the X utilities (xwininfo, xprop).
set -euo pipefail

source_dir="$1"
build_dir="$2"

# Waits for something to become ready last longer in a sanitizer build (BRIVEL_TEST_WAIT_FACTOR, set by CTest)
# and by BRIVEL_TEST_WAIT_SCALE, a whole number for a machine slower or busier than usual, as the test programs'
# waits do (tests/support/ready_wait.hpp).
wait_scale="${BRIVEL_TEST_WAIT_SCALE:-1}"
if ! [[ $wait_scale =~ ^[1-9][0-9]*$ ]] || ((wait_scale > 100)); then
  echo "BRIVEL_TEST_WAIT_SCALE must be a whole number from 1 to 100, not \"$wait_scale\"" >&2
  exit 2
fi
wait_scale=$((wait_scale * ${BRIVEL_TEST_WAIT_FACTOR:-1}))

for tool in Xvfb dbus-daemon openbox xwininfo xprop; do
  command -v "$tool" >/dev/null || { echo "skipped: this machine has no $tool"; exit 77; }
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/brivel-run-test.XXXXXX")"
home="$scratch/home"
checkout="$scratch/checkout"
runs="$checkout/.cache/run"
mkdir -p "$home" "$checkout/scripts" "$scratch/tmp" "$scratch/runtime"
chmod 700 "$scratch/runtime"
cp "$source_dir/scripts/run" "$checkout/scripts/run"
# Two desktop settings a PC reads (the file dialog's bookmarks, the person's fonts); the rest of the home folder
# is empty, and all of it must stay as it is.
mkdir -p "$home/.config/gtk-3.0" "$home/.local/share/fonts"
echo "file:///srv/shared Shared" >"$home/.config/gtk-3.0/bookmarks"
home_listing() { (cd "$home" && find . -printf '%p %y %s %T@\n' | sort); }
home_before="$(home_listing)"

pids=()
run_pid=""
cleanup() {
  # The run first (it ends what it started), then anything of its process group that outlived it.
  if [[ -n $run_pid ]]; then
    kill -TERM "$run_pid" 2>/dev/null || true
    for _ in $(seq $((100 * wait_scale))); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$run_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]+"${pids[@]}"}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

failures=0
check() {
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Polls a command for up to $1 seconds (times the wait scale).
eventually() {
  local seconds="$1"
  shift
  for _ in $(seq $((seconds * wait_scale * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# A display and a session bus of our own; each prints its address on descriptor 3 once it is ready. The bus and
# the services it starts (the accessibility bus the web engine asks for) live in the session's runtime folder:
# with the test's own environment, that bus's socket was one for every session on the machine, and a web process
# that reached another session's bus lost it when that session ended.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
pids+=($!)
env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$scratch/runtime" \
  dbus-daemon --session --nofork --print-address=3 3>"$scratch/bus" >"$scratch/dbus.log" 2>&1 &
pids+=($!)
eventually 30 test -s "$scratch/display" || { echo "FAILED: Xvfb did not start"; cat "$scratch/xvfb.log"; exit 1; }
eventually 30 test -s "$scratch/bus" || { echo "FAILED: dbus-daemon did not start"; exit 1; }
display=":$(head -n1 "$scratch/display")"

# A window manager that keeps windows wholly on the screen, with a home of its own: the session's must stay as
# it was.
mkdir -p "$scratch/wm-home"
env -i PATH=/usr/bin:/bin HOME="$scratch/wm-home" DISPLAY="$display" openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
pids+=($!)
wm_running() { DISPLAY="$display" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
eventually 30 wm_running || { echo "FAILED: openbox did not start"; cat "$scratch/openbox.log"; exit 1; }

# The environment of a desktop session whose home is the empty folder. BRIVEL_SIGNALING_URL stays unset, so
# the script starts its own servers on 127.0.0.1; BRIVEL_STUN is "none".
session=(env -i PATH=/usr/bin:/bin HOME="$home" TMPDIR="$scratch/tmp" XDG_RUNTIME_DIR="$scratch/runtime"
  DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$scratch/bus")"
  BRIVEL_STUN=none BRIVEL_BUILD_DIR="$build_dir" NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1)
setsid "${session[@]}" "$checkout/scripts/run" --pair --no-build >"$scratch/run.out" 2>&1 &
run_pid=$!

program="$build_dir/app/desktop/brivel-ruzuror"
# The PCs are the run's children that run the program.
pcs() {
  local pid
  for pid in $(pgrep -P "$run_pid" 2>/dev/null); do
    [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$(readlink -f "$program")" ]] && echo "$pid"
  done
  return 0
}
two_pcs() { [[ $(pcs | wc -l) -eq 2 ]]; }
variable_of() { tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"; }
entry_written() { [[ -s "$runs/pc-$1/config/autostart/BrivelDurezud.desktop" ]]; }
secrets_written() { compgen -G "$runs/pc-$1/data/Brivel Ruzuror/secrets/*.bin" >/dev/null; }

run_ended() { ! kill -0 "$run_pid" 2>/dev/null; }
two_pcs_or_run_ended() { two_pcs || run_ended; }
eventually 120 two_pcs_or_run_ended || true
if ! two_pcs; then
  echo "FAILED: the two PCs did not start; scripts/run's output:"
  cat "$scratch/run.out"
  exit 1
fi
echo "ok: both PCs start"
for n in 1 2; do
  pc="$runs/pc-$n"
  check "PC $n writes its sign-in entry into its own folder" eventually 120 entry_written "$n"
  check "PC $n keeps its secrets in its own data folder" eventually 120 secrets_written "$n"
  check "PC $n's sign-in entry starts the built program" grep -qxF "Exec=\"$(readlink -f "$program")\" --hidden" \
    "$pc/config/autostart/BrivelDurezud.desktop"
  check "PC $n reads the desktop's file-dialog bookmarks through a link" \
    test "$(readlink "$pc/config/gtk-3.0")" = "$home/.config/gtk-3.0"
  check "PC $n reads the person's fonts through a link" test "$(readlink "$pc/data/fonts")" = "$home/.local/share/fonts"
  key="$pc/config/brivel-ruzuror/user-protection.key"
  check "PC $n's secrets' key is in its own folder, readable by its owner only" \
    test "$(stat -c %a "$key" 2>/dev/null)" = 600
done

# Each PC's environment: the folders the program derives everything from, its name and its servers.
declare -A seen_names=() positions=() sizes=()
for pid in $(pcs); do
  pc="$(variable_of "$pid" USERPROFILE)"
  n="${pc##*/pc-}"
  check "a PC's receive folder (USERPROFILE/Downloads) is under .cache/run" test "$pc" = "$runs/pc-$n"
  for variable in LOCALAPPDATA XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME; do
    value="$(variable_of "$pid" "$variable")"
    check "PC $n's $variable ($value) is in its folder" test "${value#"$runs/pc-$n/"}" != "$value"
  done
  check "PC $n is named \"PC $n\"" test "$(variable_of "$pid" COMPUTERNAME)" = "PC $n"
  positions["$n"]="$(variable_of "$pid" BRIVEL_WINDOW_POSITION)"
  check "PC $n has a window position" grep -qxE -- '-?[0-9]+,-?[0-9]+' <<<"${positions[$n]}"
  sizes["$n"]="$(variable_of "$pid" BRIVEL_WINDOW_SIZE)"
  check "PC $n has a window size" grep -qxE -- '[0-9]+,[0-9]+' <<<"${sizes[$n]}"
  check "PC $n uses the run's signaling server on 127.0.0.1" \
    grep -qE '^ws://127\.0\.0\.1:[0-9]+/ws$' <<<"$(variable_of "$pid" BRIVEL_SIGNALING_URL)"
  check "PC $n asks no STUN server" test "$(variable_of "$pid" BRIVEL_STUN)" = none
  seen_names["$n"]=1
done
check "the two PCs are PC 1 and PC 2" test "${!seen_names[*]}" = "2 1" -o "${!seen_names[*]}" = "1 2"
# Where each PC's window really is, as "X Y WIDTH HEIGHT" on the screen once it shows: the window manager may
# have moved it from where it was asked to go.
geometry_of() {
  local pc="$1" id
  for id in $(DISPLAY="$display" xwininfo -root -tree | sed -n 's/^ *\(0x[0-9a-f]*\) "Brivel Ruzuror Client".*/\1/p'); do
    [[ "$(DISPLAY="$display" xprop -id "$id" _NET_WM_PID 2>/dev/null | sed -n 's/.* = //p')" == "$pc" ]] || continue
    DISPLAY="$display" xwininfo -id "$id" | awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF}
      /Width:/ {w = $NF} /Height:/ {h = $NF} /Map State: IsViewable/ {shown = 1}
      END {if (shown) print x, y, w, h}'
    return 0
  done
}
declare -A pc_of=() geometry=()
for pid in $(pcs); do pc_of["$(variable_of "$pid" COMPUTERNAME)"]="$pid"; done
both_shown() {
  geometry[1]="$(geometry_of "${pc_of[PC 1]:-0}")"
  geometry[2]="$(geometry_of "${pc_of[PC 2]:-0}")"
  [[ -n ${geometry[1]} && -n ${geometry[2]} ]]
}
check "both windows show" eventually 120 both_shown
echo "the windows are at (x y width height): PC 1 ${geometry[1]:-none}, PC 2 ${geometry[2]:-none}"
read -r x1 y1 w1 h1 <<<"${geometry[1]:-0 0 0 0}"
read -r x2 y2 w2 h2 <<<"${geometry[2]:-0 0 0 0}"
check "PC 1's window is where and as large as it was asked to be" test "$x1,$y1 $w1" = "${positions[1]} ${sizes[1]%,*}"
check "PC 2's window is where and as large as it was asked to be" test "$x2,$y2 $w2" = "${positions[2]} ${sizes[2]%,*}"
# The screen is 1920 x 1080. On the Home screen a window's cards, the form that unlocks sending among them, are
# 896 pixels wide at most, centred with at least 24 pixels on either side, from its top to its bottom at the most.
# Whichever window lies on top, it covers no part of the other's cards.
cards_uncovered() {
  local x="$1" y="$2" w="$3" h="$4" over_x="$5" over_y="$6" over_w="$7" over_h="$8" cards
  cards=$((w - 48 < 896 ? w - 48 : 896))
  local left=$((x + (w - cards) / 2)) right=$((x + (w + cards) / 2))
  ((over_x >= right || over_x + over_w <= left || over_y >= y + h || over_y + over_h <= y))
}
check "PC 2's window leaves PC 1's cards uncovered" cards_uncovered "$x1" "$y1" "$w1" "$h1" "$x2" "$y2" "$w2" "$h2"
check "PC 1's window leaves PC 2's cards uncovered" cards_uncovered "$x2" "$y2" "$w2" "$h2" "$x1" "$y1" "$w1" "$h1"
check "both windows lie wholly on the screen" test "$x1" -ge 0 -a "$y1" -ge 0 -a "$x2" -ge 0 -a "$y2" -ge 0 -a \
  $((x1 + w1)) -le 1920 -a $((x2 + w2)) -le 1920 -a $((y1 + h1)) -le 1080 -a $((y2 + h2)) -le 1080
check "the run's relay checks tokens" eventually 30 grep -q "relay tokens are checked against the token key" "$runs/servers/relay.log"
check "the run's token key is 64 hexadecimal digits, readable by its owner only" \
  test "$(stat -c %a "$runs/servers/token.key" 2>/dev/null)" = 600 -a \
  "$(grep -cxE '[0-9a-f]{64}' "$runs/servers/token.key" 2>/dev/null)" = 1

# A second run while this one runs: it says so and starts nothing.
children_before="$(pgrep -P "$run_pid" | sort)"
status=0
"${session[@]}" "$checkout/scripts/run" --pair --no-build >"$scratch/second.out" 2>&1 || status=$?
check "a second run stops with a failure status" test "$status" -ne 0
check "a second run says the PCs are already running" grep -q "already running" "$scratch/second.out"
check "a second run starts no servers" bash -c "! grep -q 'signaling server at' '$scratch/second.out'"
check "a second run leaves the first one's programs as they were" test "$(pgrep -P "$run_pid" | sort)" = "$children_before"

# Ending the run ends everything it started.
started="$(pgrep -P "$run_pid" | tr '\n' ' ')"
kill -TERM "$run_pid"
check "the run ends when told to" eventually 60 run_ended
all_gone() {
  local pid
  for pid in $started; do kill -0 "$pid" 2>/dev/null && return 1; done
  return 0
}
check "the run's PCs and servers end with it" eventually 60 all_gone
check "the run leaves no token key behind" test ! -e "$runs/servers/token.key"
run_pid=""

home_after="$(home_listing)"
check "the home folder stays as it was" test "$home_after" = "$home_before"
[[ $home_after == "$home_before" ]] || diff <(echo "$home_before") <(echo "$home_after") || true

if ((failures)); then
  echo "== scripts/run's output"
  cat "$scratch/run.out"
  exit 1
fi
echo "all checks passed"
