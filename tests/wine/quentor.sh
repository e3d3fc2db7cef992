#!/usr/bin/env bash
# Quentor.exe under Wine: the system's property sheet on the default emulated board, worked
# and read back through the platform by winprobe, with a screenshot of each tab.
#   tests/wine/quentor.sh BUILD_DIR [SHOTS_DIR [LINUX_BUILD]]
# BUILD_DIR is the Windows cross-build (build/windows); the screenshots go to SHOTS_DIR
# (default BUILD_DIR/tests/wine/screenshots). LINUX_BUILD (build/release) has the board server
# for a run through a slow board; without it that case is skipped. Exit status 0 when every
# check passed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:?usage: tests/wine/quentor.sh BUILD_DIR [SHOTS_DIR]}")"
shots="$(realpath -m "${2:-$build/tests/wine/screenshots}")"
native="${3:+$(realpath "$3")}"
source "$here/lib.sh"

title="Korvane High Definition Video Decoder Utility"
probe_exe="$build/tests/wine/winprobe.exe"
probe() { "$WINE" "$probe_exe" "$@"; }

# The program goes into a folder of the prefix with its device library and message files, as
# it would be installed; a case may put its own message files beside it.
install_quentor() {
  local dir="$WINEPREFIX/drive_c/$1"
  mkdir -p "$dir"
  cp "$build/utility/Quentor.exe" "$build/utility/krvDIL.dll" "$dir/"
  cp -r "$build/utility/message" "$dir/"
  printf '%s\n' "$dir"
}

# start_quentor DIR [VAR=VALUE...]: shows the sheet; its process id goes in QUENTOR.
start_quentor() {
  local dir=$1
  shift
  env "$@" "$WINE" "$dir/Quentor.exe" &
  QUENTOR=$!
  probe wait "$title" 30 || { fail "the sheet appears"; return 1; }
}

# screenshot FILE [TITLE...]: the sheet and the other windows named, as one picture.
screenshot() {
  local file=$1 x y w h left=100000 top=100000 right=0 bottom=0 window
  shift
  for window in "$title" "$@"; do
    read -r x y w h < <(probe rect "$window") || continue
    ((x < left)) && left=$x
    ((y < top)) && top=$y
    ((x + w > right)) && right=$((x + w))
    ((y + h > bottom)) && bottom=$((y + h))
  done
  sleep 0.5  # the last paint
  wine_screenshot "$shots/$file" "$left" "$top" $((right - left)) $((bottom - top)) &&
    echo "        screenshot $shots/$file"
}

run_all_tests() {
  probe click "$title" 3 && probe click "$title" 8 &&
    probe wait-list "$title" 1005 1 120
}

# Ends the sheet with `how` and checks that the program is gone with status 0.
finish() {
  local how=$1 status=0
  case "$how" in
    cancel) probe click "$title" 2 ;;
    close) probe post "$title" 0x0112 0xF060 ;;  # WM_SYSCOMMAND SC_CLOSE: the close button
  esac
  wine_wait_exit "$QUENTOR" 30 || status=$?
  expect "$how ends the program" 0 "$status"
  probe gone "$title" 5 >/dev/null 2>&1 && pass "no window is left" || fail "no window is left"
}

mkdir -p "$shots"
echo "== wine: Quentor (prefix and X server)"
export WINE_SCREEN=1280x1120  # room for the sheet at 192 DPI
wine_start || exit 1
export LC_ALL=C.UTF-8  # the prefix's language: English
app="$(install_quentor Quentor)"

echo "== wine: Quentor on the default emulated board"
if start_quentor "$app"; then
  pass "the sheet is titled \"$title\""
  expect "tabs" $'Diagnostics\nInformation' "$(probe tabs "$title")"
  rows="$(probe list "$title" 1005)"
  expect "eight unticked tests without results" "[ ] Version Compatibility | 
[ ] Control Registers | 
[ ] Non-Volatile Memory | 
[ ] DDR Memory | 
[ ] Firmware Download | 
[ ] Input DMA Test | 
[ ] Output DMA Test | 
[ ] Output DMA CRC Test | " "$rows"
  controls="$(probe controls "$title")"
  expect "buttons of the Diagnostics page" \
    $'3 Button visible enabled "Select All"\n5 Button visible enabled "Clear All"\n7 Button hidden disabled "Stop"\n8 Button visible enabled "Start Test"\n9 Button visible enabled "Open Log File"' \
    "$(grep -E '^[3579] Button|^8 Button' <<<"$controls" | grep -v '"Help"')"
  expect "no Apply or Help button shown" "" \
    "$(grep -E '"(&Apply|Help)"' <<<"$controls" | grep ' visible ')"
  screenshot diagnostics.png

  probe page "$title" 1
  probe wait "$title" 5
  info=""
  for id in 1055 1056 1018 1011 1013 1015 1019 1020 1021 1054; do
    info+="$id $(probe text "$title" $id | head -n1)"$'\n'
  done
  expect "Information values" "1055 High Definition Video Decoder Status Utility
1056 Version: 2.4.0.0
1018 2.6.0.5
1011 2.7.1.0
1013 2.11.0.3
1015 2.2.12.5
1019 KRVN 582116
1020 PCIe x1 (R4M/VOL)
1021 0x00000002
1054 0x00002017 00001234
" "$info"
  screenshot information.png

  probe page "$title" 0
  # The temporary-files folder of the prefix's user.
  log="$(echo "$WINEPREFIX"/drive_c/users/*/Temp)/Diagnostic_Log.txt"
  if run_all_tests; then
    rows="$(probe list "$title" 1005)"
    expect "Select All and Start Test: eight ticked rows pass" "8 8" \
      "$(grep -c '^\[x\]' <<<"$rows") $(grep -c ' | PASS$' <<<"$rows")"
  else
    fail "Select All and Start Test fill the results" "$(probe list "$title" 1005)"
  fi
  if [ -f "$log" ]; then
    expect "the log file has the run's eight results" 8 "$(grep -c $'Pass\.\r$' "$log")"
  else
    fail "the log file is written" "not found: $log"
  fi
  screenshot diagnostics-results.png
  finish cancel
fi

echo "== wine: Quentor with the board in use"
# The Windows board keeps its in-use lock per process, so another process cannot hold it:
# the board profile makes the third open (the run's, after discovery and the snapshot) busy.
busy="$WINE_ROOT/busy.profile"
printf 'fail.DtsDeviceOpen = 0, 0, 1\n' >"$busy"
if start_quentor "$app" KRVN_BOARD="$(wine_path "$busy")"; then
  probe click "$title" 3 && probe click "$title" 8
  box="$(probe msgbox Diagnostics 30 0)"
  expect "message box text" "Korvane High Definition Video Decoder is occupied." "$box"
  screenshot in-use.png Diagnostics
  probe msgbox Diagnostics 5 1 >/dev/null
  sleep 0.5
  expect "the results stay empty" 0 "$(probe list "$title" 1005 | grep -c ' | .\+$')"
  finish close
fi

echo "== wine: Quentor with a message file"
# The prefix's language is English (the C locale), so eng.xml is the file chosen; texts it
# leaves out keep their defaults.
app_msg="$(install_quentor QuentorMessages)"
cat >"$app_msg/message/eng.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Messages>
  <ML_PASS>PASSED</ML_PASS>
  <ML_DIAG_TITLE>Self-tests</ML_DIAG_TITLE>
</Messages>
XML
if start_quentor "$app_msg"; then
  expect "tabs from the message file" $'Self-tests\nInformation' "$(probe tabs "$title")"
  if run_all_tests; then
    expect "results from the message file" 8 "$(probe list "$title" 1005 | grep -c ' | PASSED$')"
  else
    fail "Select All and Start Test fill the results"
  fi
  finish close
fi

echo "== wine: Quentor's command line"
out="$("$WINE" "$app/Quentor.exe" --info 2>&1 | tr -d '\r')"
expect "--info exit status" 0 "${PIPESTATUS[0]}"
expect "--info prints the board" "  Decoder Name           KRVN 582116" "$(grep 'Decoder Name' <<<"$out")"
"$WINE" "$app/Quentor.exe" --run 0,1,3 >"$WINE_ROOT/run.txt" 2>&1
expect "--run 0,1,3 exit status" 0 "$?"
expect "--run prints three results" 3 "$(grep -c ' PASS' "$WINE_ROOT/run.txt")"
"$WINE" "$app/Quentor.exe" --bogus >/dev/null 2>"$WINE_ROOT/bogus.txt"
expect "a bad argument: exit status 2" 2 "$?"
expect "a bad argument is named" 1 "$(grep -c "unknown argument '--bogus'" "$WINE_ROOT/bogus.txt")"

echo "== wine: Quentor answers the platform during a long run"
# Through the board server every register and memory access is a round trip, so the DDR Memory
# test alone takes longer than the platform waits before it calls a window not responding.
if [ -x "${native:-}/emulator/krvn-board" ]; then
  if ! wine_board_server "$native" "$WINE_ROOT/board.log"; then
    fail "the board server starts" "$(cat "$WINE_ROOT/board.log")"
  elif start_quentor "$app" KRVN_BOARD_SERVER="$board_server"; then
    # The platform's own verdict, looked at ten times a second from the click to well past
    # the first tests; a window that answers is never found not responding.
    probe hung "$title" 15 >"$WINE_ROOT/hung.txt" &
    watcher=$!
    run_all_tests || fail "Select All and Start Test fill the results (board server)"
    wait "$watcher"
    expect "never not responding while the tests run" 0 "$(cut -d' ' -f1 "$WINE_ROOT/hung.txt")"
    expect "the run through the board server passes" 8 \
      "$(probe list "$title" 1005 | grep -c ' | PASS$')"
    finish cancel
  fi
  kill "$board_pid" 2>/dev/null
  wait "$board_pid" 2>/dev/null
  unset KRVN_BOARD_DIR
else
  echo "  skipped: no board server (give LINUX_BUILD, e.g. build/release)"
fi

echo "== wine: Quentor at every DPI"
# The sheet measures its frame in its own font ("MS Shell Dlg" 8) and gives the pages that font,
# at the screen's DPI (the prefix user's LogPixels, read by each program as it starts).
for dpi in 96 120 144 192; do
  "$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
    >/dev/null 2>&1
  if start_quentor "$app"; then
    for page in 0 1; do
      probe page "$title" "$page"
      probe wait "$title" 5
      faults="$(probe layout "$title" "MS Shell Dlg" 8)"
      expect "$dpi DPI, page $page: every control inside the page, no text cut off" "" "$faults"
      screenshot "dpi-$dpi-page-$page.png"
    done
    finish cancel
  fi
done

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
