#!/usr/bin/env bash
# The decoder filter under Wine: registration with regsvr32 and the platform's mapper, krvdec.exe
# decoding through a native board server (pictures, captions and times against the Linux build
# and FFmpeg), the platform's renderers in a graph of graphprobe's, and a second process while
# the board decodes (refused as in use; Quentor's monitor sees the statistics move).
#   tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD
# WINDOWS_BUILD is the Windows cross-build (build/windows), LINUX_BUILD the native one
# (build/release: krvn-board, krvdec, the samples). Exit status 0 when every check passed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:?usage: tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD}")"
native="$(realpath "${2:?usage: tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD}")"
source "$here/lib.sh"

clsid='{5B1D7C42-93AE-4F0B-8C61-2E7D40A9F3B8}'
instance='HKCR\CLSID\{083863F1-70DE-11D0-BD40-00A0C911CE86}\Instance'
samples="$native/samples"

# The board server for the stage; stopped with the prefix, also when the stage fails.
board_pid=
stop_board() {
  if [ -n "$board_pid" ]; then
    kill -TERM "$board_pid" 2>/dev/null || true
    wait "$board_pid" 2>/dev/null || true
    board_pid=
  fi
}
finish_stage() {
  local status=$?
  stop_board
  (exit $status)
  wine_stop
}

echo "== wine: filter (prefix and X server)"
wine_start || exit 1
trap finish_stage EXIT
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winealsa.drv="  # no sound card here
app="$WINEPREFIX/drive_c/KRVN"
mkdir -p "$app"
cp "$build/filter/krvDFilter.dll" "$build/utility/krvDIL.dll" "$build/tools/krvdec.exe" \
  "$build/tools/krvreg.exe" "$build/utility/Quentor.exe" "$build/tests/wine/graphprobe.exe" \
  "$app/"
cp -r "$build/utility/message" "$app/"
work="$WINE_ROOT/work"
mkdir -p "$work"
win() { "$WINE" "$@" 2>>"$work/wine-stderr.txt"; }
keys() {
  local key
  for key in "HKCR\\CLSID\\$clsid" "HKCR\\CLSID\\$clsid\\InprocServer32" "$instance\\$clsid"; do
    "$WINE" reg query "$key" >/dev/null 2>&1 && echo "present $key" || echo "absent $key"
  done
}

echo "== wine: regsvr32 and the platform's filter mapper"
win regsvr32 /s 'C:\KRVN\krvDFilter.dll'
expect "regsvr32 exit status" 0 "$?"
expect "registration keys" "present HKCR\\CLSID\\$clsid
present HKCR\\CLSID\\$clsid\\InprocServer32
present $instance\\$clsid" "$(keys)"
expect "the server is the library" 'C:\KRVN\krvDFilter.dll' \
  "$("$WINE" reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p')"
expect "its threading model is \"Both\"" Both \
  "$("$WINE" reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel 2>/dev/null |
    tr -d '\r' | sed -n 's/.*REG_SZ *//p')"
list="$(win "$app/krvreg.exe" list | tr -d '\r')"
# The filter's lines: its name, then the indented ones.
entry="$(awk '/^[^ ]/ { on = $0 == "KRVN HD Decoder" } on' <<<"$list")"
if grep -qi "$clsid" <<<"$entry" && grep -q '0x00800000' <<<"$entry"; then
  pass "the mapper lists \"KRVN HD Decoder\" with merit 0x00800000"
else
  fail "the mapper lists \"KRVN HD Decoder\" with merit 0x00800000" "$list"
fi
expect "the mapper's pins: one input, two outputs" "0 (input) 1 (output) 2 (output)" \
  "$(sed -n 's/^  pin *//p' <<<"$entry" | paste -sd' ')"
types=0
for subtype in 8D2D71CB-243F-45E3-B2D8-5FD7967EC09B 'MPEG2_VIDEO\|E06D8026' \
  'MPEG1Video\|E436EB81' 'WVC1\|31435657' 'H264\|34363248'; do
  grep -qi "$subtype" <<<"$entry" && types=$((types + 1))
done
expect "the five input types" 5 "$types"
[ "$types" = 5 ] || echo "$entry" | sed 's/^/        /'
win regsvr32 /s /u 'C:\KRVN\krvDFilter.dll'
expect "regsvr32 /u exit status" 0 "$?"
expect "every key removed" "absent HKCR\\CLSID\\$clsid
absent HKCR\\CLSID\\$clsid\\InprocServer32
absent $instance\\$clsid" "$(keys)"
expect "the mapper no longer lists it" 0 "$(win "$app/krvreg.exe" list | grep -c 'KRVN HD Decoder')"
win regsvr32 /s 'C:\KRVN\krvDFilter.dll'
expect "regsvr32 registers it again" 0 "$?"

echo "== wine: krvdec.exe through the board server"
export KRVN_BOARD_DIR="$WINE_ROOT/board"
mkdir -p "$KRVN_BOARD_DIR"
chmod 700 "$KRVN_BOARD_DIR"
"$native/emulator/krvn-board" >"$work/board.log" 2>&1 &
board_pid=$!
port=
for _ in $(seq 100); do
  port="$(sed -n 's/^krvn-board: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/board.log")"
  [ -n "$port" ] && [ -s "$KRVN_BOARD_DIR/krvn-board.token" ] && break
  sleep 0.1
done
[ -n "$port" ] || { fail "the board server starts" "$(cat "$work/board.log")"; exit 1; }
export KRVN_BOARD_SERVER="127.0.0.1:$port,$(wine_path "$KRVN_BOARD_DIR/krvn-board.token")"

# The Linux build decodes the same streams in process, on a board directory of its own.
linux_decode() {
  env -u KRVN_BOARD_SERVER KRVN_BOARD_DIR="$WINE_ROOT/linux-board" \
    KRVN_REGISTRY="$WINE_ROOT/linux.reg" "$native/tools/krvdec" "$@"
}
mkdir -p "$WINE_ROOT/linux-board"
KRVN_REGISTRY="$WINE_ROOT/linux.reg" "$native/tools/krvreg" register \
  "$native/filter/libkrvDFilter.so" >/dev/null
# The MD5 of each picture of a file FFmpeg reads, one a line.
frame_md5() { ffmpeg -v error -i "$1" -f framemd5 - | grep -v '^#' | awk -F, '{ print $NF }'; }

for es in mpeg2-480i-cc.m2v h264-480i-cc.h264; do
  cp "$samples/$es" "$work/$es"
  base="$work/${es%.*}"
  win "$app/krvdec.exe" "$(wine_path "$work/$es")" -o "$(wine_path "$base-win.y4m")" \
    --captions "$(wine_path "$base-win.scc")" --timestamps "$(wine_path "$base-win.txt")" \
    --quiet >"$base-win.out"
  status=$?
  expect "$es: krvdec.exe exit status" 0 "$status"
  [ "$status" = 0 ] || { sed 's/^/        /' "$work/wine-stderr.txt" | tail -5; continue; }
  linux_decode "$work/$es" --source es -o "$base-linux.y4m" --captions "$base-linux.scc" \
    --timestamps "$base-linux.txt" --quiet >"$base-linux.out"
  frame_md5 "$work/$es" >"$base-ffmpeg.md5"
  frame_md5 "$base-win.y4m" >"$base-win.md5"
  frame_md5 "$base-linux.y4m" >"$base-linux.md5"
  pictures=$(wc -l <"$base-win.md5")
  if [ "$pictures" -gt 0 ] && cmp -s "$base-win.md5" "$base-ffmpeg.md5"; then
    pass "$es: $pictures pictures, each the same as FFmpeg's"
  else
    fail "$es: the pictures are FFmpeg's" \
      "pictures: $pictures, FFmpeg's $(wc -l <"$base-ffmpeg.md5"); first differing: $(
        diff <(cat -n "$base-win.md5") <(cat -n "$base-ffmpeg.md5") | sed -n 2p)"
  fi
  if cmp -s "$base-win.md5" "$base-linux.md5"; then
    pass "$es: the pictures are the Linux build's"
  else
    fail "$es: the pictures are the Linux build's"
  fi
  tr -d '\r' <"$base-win.scc" >"$base-win.scc.lf"
  tr -d '\r' <"$base-win.txt" >"$base-win.txt.lf"
  if [ "$(grep -c '	' "$base-linux.scc")" -gt 0 ] && cmp -s "$base-win.scc.lf" "$base-linux.scc"; then
    pass "$es: $(grep -c '	' "$base-linux.scc") caption lines, the Linux build's pairs and times"
  else
    fail "$es: the captions are the Linux build's" "$(diff "$base-win.scc.lf" "$base-linux.scc" | head -5)"
  fi
  if [ -s "$base-linux.txt" ] && cmp -s "$base-win.txt.lf" "$base-linux.txt"; then
    pass "$es: $(wc -l <"$base-linux.txt") time stamp lines, the Linux build's"
  else
    fail "$es: the time stamps are the Linux build's" "$(diff "$base-win.txt.lf" "$base-linux.txt" | head -5)"
  fi
done

es="$work/mpeg2-480i-cc.m2v"
# Fast play shows every picture of the stream (its times follow the board's pace and are not
# compared); a later start shows the pictures from the key frame before it on, with the Linux
# build's times.
for args in "--rate 2" "--start 1"; do
  out="$work/option-${args// /}"
  # shellcheck disable=SC2086
  win "$app/krvdec.exe" "$(wine_path "$es")" -o "$(wine_path "$out-win.y4m")" \
    --timestamps "$(wine_path "$out-win.txt")" $args --quiet >/dev/null
  status=$?
  if [ "$status" != 0 ] || [ ! -f "$out-win.y4m" ]; then
    fail "$args: exit 0 with pictures" "exit $status"
    continue
  fi
  frame_md5 "$out-win.y4m" >"$out-win.md5"
  pictures=$(wc -l <"$out-win.md5")
  if [ "$args" = "--rate 2" ]; then
    if [ "$pictures" -gt 0 ] && cmp -s "$out-win.md5" "$work/mpeg2-480i-cc-ffmpeg.md5"; then
      pass "$args: exit 0, $pictures pictures, each the same as FFmpeg's"
    else
      fail "$args: exit 0, the pictures are FFmpeg's" "$pictures pictures"
    fi
    continue
  fi
  # shellcheck disable=SC2086
  linux_decode "$es" --source es -o "$out-linux.y4m" --timestamps "$out-linux.txt" $args \
    --quiet >/dev/null
  tr -d '\r' <"$out-win.txt" >"$out-win.txt.lf"
  if [ "$pictures" -gt 0 ] && [ "$pictures" -lt "$(wc -l <"$work/mpeg2-480i-cc-ffmpeg.md5")" ] &&
    cmp -s "$out-win.md5" <(tail -n "$pictures" "$work/mpeg2-480i-cc-ffmpeg.md5") &&
    cmp -s "$out-win.txt.lf" "$out-linux.txt"; then
    pass "$args: exit 0, FFmpeg's last $pictures pictures, the Linux build's times"
  else
    fail "$args: exit 0, FFmpeg's last pictures, the Linux build's times" \
      "$pictures pictures; $(diff "$out-win.txt.lf" "$out-linux.txt" | head -3)"
  fi
done

echo "== wine: the platform's renderers (graphprobe)"
# The graph of a player: our source, the decoder and the platform's renderer, run straight from
# Stopped or paused first; with the caption pin on the platform's Null Renderer too. It runs
# without a reference clock: with one, a renderer that falls behind (a busy machine, VMR-9
# drawing in software) makes the decoder skip pictures, as it should, and the count would be
# the machine's. Every access unit goes in and every picture of the stream comes out.
units=$(wc -l <"$work/mpeg2-480i-cc-ffmpeg.md5")
packets="$(sed -n 's/^  captions .* in \([0-9]*\) packets$/\1/p' "$work/mpeg2-480i-cc-linux.out")"
for args in "null" "null --paused" "vmr9" "vmr9 --paused" "null --captions" \
  "null --captions --paused"; do
  label="${args%% *} renderer"
  [[ " $args " == *" --captions "* ]] && label+=" and ~Line 21 on a Null Renderer"
  [[ " $args " == *" --paused "* ]] && label+=", paused first" || label+=", from Stopped"
  # shellcheck disable=SC2086
  out="$(win "$app/graphprobe.exe" "$(wine_path "$es")" $args | tr -d '\r')"
  status=$?
  if [ "$status" = 0 ] && grep -qx 'decoder KRVN HD Decoder' <<<"$out" &&
    grep -qx complete <<<"$out"; then
    pass "$label: the decoder connects and the graph completes (EC_COMPLETE)"
  else
    fail "$label: the decoder connects and the graph completes (EC_COMPLETE)" "$out"
    continue
  fi
  expect "$label: every access unit in, every picture out" "delivered $units, pictures $units" \
    "delivered $(sed -n 's/^delivered //p' <<<"$out"), pictures $(sed -n 's/^pictures //p' <<<"$out")"
  if [[ " $args " == *" --paused "* ]]; then
    expect "$label: every renderer holds its first picture while paused" 0x00000000 \
      "$(sed -n 's/^paused //p' <<<"$out")"
  fi
  if [[ " $args " == *" --captions "* ]]; then
    expect "$label: the Linux build's $packets caption packets and the empty one it paused on" \
      "$((packets + 1))" "$(sed -n 's/^captions //p' <<<"$out")"
  fi
done

echo "== wine: a second process while the board decodes"
long="$work/long.m2v"
for _ in $(seq 40); do cat "$samples/mpeg2-480i-cc.m2v"; done >"$long"
wine_spawn decoder "$app/krvdec.exe" "$(wine_path "$long")" --quiet >"$work/long.out" 2>&1
# The decode holds the board once its session shows in the server's log.
for _ in $(seq 200); do
  grep -q 'session .* started' "$work/board.log" && sleep 1 && break
  sleep 0.1
done
"$WINE" "$app/krvdec.exe" "$(wine_path "$es")" -o "$(wine_path "$work/second.y4m")" --quiet \
  >/dev/null 2>"$work/second.err"
expect "a second krvdec.exe: no decoder board (exit 6)" 6 "$?"
if grep -q 'DtsDeviceOpen(ptr, 0) = 1 (the board is in use by another program)' "$work/second.err"
then
  pass "a second krvdec.exe: the board refuses it as in use"
else
  fail "a second krvdec.exe: the board refuses it as in use" "$(cat "$work/second.err")"
fi
monitor="$(win "$app/Quentor.exe" --monitor --count 3 | tr -d '\r')"
status=$?
expect "Quentor.exe --monitor in a third process: exit status" 0 "$status"
samples_seen="$(grep -v '^ ' <<<"$monitor" | sort -u | wc -l)"
stats="$(grep '^ ' <<<"$monitor")"
rows=$(($(wc -l <<<"$stats") / 3))
changing=0
if [ "$rows" -gt 0 ]; then
  changing=$(paste <(sed -n "1,${rows}p" <<<"$stats") \
    <(sed -n "$((2 * rows + 1)),$((3 * rows))p" <<<"$stats") | awk -F'\t' '$1 != $2' | wc -l)
fi
if [ "$samples_seen" -ge 2 ] && [ "$changing" -gt 0 ]; then
  pass "the monitor sees the decode's statistics change ($changing of $rows rows)"
else
  fail "the monitor sees the decode's statistics change" "$monitor"
fi
status=0
wine_wait_exit "$decoder" 120 || status=$?
expect "the long decode ends with exit 0" 0 "$status"

echo "wine-filter: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
