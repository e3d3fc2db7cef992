#!/usr/bin/env bash
# The decoder filter under Wine: registration with regsvr32 and the platform's mapper, krvdec.exe
# decoding through a native board server (pictures, captions and times against the Linux build
# and FFmpeg), the platform's renderers in a graph of graphprobe's, what the user sees (window
# screenshots of VMR-9 and VMR-7 against FFmpeg's picture, the Sample Grabber's type against its
# buffers), krvSource found by RenderFile and the media control interface, a second process
# while the board decodes (refused as in use; Quentor's monitor sees the statistics move), the
# 32-bit build in the same prefix, and the decoder's property page in the platform's property
# frame (its texts, Apply, the registry; a screenshot).
#   tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD [WINDOWS32_BUILD]
# WINDOWS_BUILD is the Windows cross-build (build/windows), LINUX_BUILD the native one
# (build/release: krvn-board, krvdec, the samples), WINDOWS32_BUILD the 32-bit cross-build
# (build/windows32). Screenshots stay in WINDOWS_BUILD/tests/wine/screenshots. Exit status 0
# when every check passed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(realpath "${1:?usage: tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD}")"
native="$(realpath "${2:?usage: tests/wine/filter.sh WINDOWS_BUILD LINUX_BUILD}")"
build32="${3:+$(realpath "$3")}"
source "$here/lib.sh"
# Room for a 1080-line picture at its own size.
WINE_SCREEN=1920x1200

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
  "$build/tools/krvSource.dll" "$build/tests/wine/pageprobe.exe" "$app/"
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
page_clsid='{8C3F2A17-6B1E-4E59-B0D4-5A9E27C61B34}'
page_server() {
  local v
  for v in /ve "/v ThreadingModel"; do
    # shellcheck disable=SC2086
    "$WINE" reg query "HKCR\\CLSID\\$page_clsid\\InprocServer32" $v 2>/dev/null | tr -d '\r' |
      sed -n 's/.*REG_SZ *//p'
  done | paste -sd' '
}
expect "the decoder's property page is a class of the library, \"Both\"" \
  'C:\KRVN\krvDFilter.dll Both' "$(page_server)"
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
grep -qi 'AVC1\|31435641' <<<"$entry" && types=$((types + 1))
expect "the six input types (AVC1 with them)" 6 "$types"
[ "$types" = 6 ] || echo "$entry" | sed 's/^/        /'
win regsvr32 /s /u 'C:\KRVN\krvDFilter.dll'
expect "regsvr32 /u exit status" 0 "$?"
expect "every key removed" "absent HKCR\\CLSID\\$clsid
absent HKCR\\CLSID\\$clsid\\InprocServer32
absent $instance\\$clsid" "$(keys)"
expect "the property page's class is removed too" "" "$(page_server)"
expect "the mapper no longer lists it" 0 "$(win "$app/krvreg.exe" list | grep -c 'KRVN HD Decoder')"
win regsvr32 /s 'C:\KRVN\krvDFilter.dll'
expect "regsvr32 registers it again" 0 "$?"

echo "== wine: krvSource, the elementary-stream source, registered by regsvr32"
source_clsid='{9C4E2A61-5B7F-4D3A-8E15-F0A6C2D8B394}'
stream_key='HKCR\Media Type\{E436EB83-524F-11CE-9F53-0020AF0BA770}'
# The value of a key as `reg query` prints it, or "absent".
reg_value() {
  local value
  value="$("$WINE" reg query "$1" ${2:+/v "$2"} ${3:-} 2>/dev/null | tr -d '\r' |
    sed -n 's/.*REG_SZ *//p' | head -n1)"
  echo "${value:-absent}"
}
win regsvr32 /s 'C:\KRVN\krvSource.dll'
expect "regsvr32 krvSource.dll exit status" 0 "$?"
expect "its server is the library" 'C:\KRVN\krvSource.dll' \
  "$(reg_value "HKCR\\CLSID\\$source_clsid\\InprocServer32" "" /ve)"
expect "check bytes of MPEG-1/2 video lead to it" "$source_clsid 0,4,,000001B3" \
  "$(reg_value "$stream_key\\{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}" "Source Filter") $(
    reg_value "$stream_key\\{E06D8026-DB46-11CF-B4D1-00805F6CBBEA}" 0)"
expect "check bytes of H.264 lead to it" "$source_clsid" \
  "$(reg_value "$stream_key\\{34363248-0000-0010-8000-00AA00389B71}" "Source Filter")"
# Wine's graph builder would take its own file source for a registered extension and never
# look at the check bytes: under Wine the source registers no extension.
expect "no extension key under Wine" absent "$(reg_value 'HKCR\Media Type\Extensions\.m2v' "Source Filter")"
list="$(win "$app/krvreg.exe" list | tr -d '\r')"
if grep -q '^KRVN Elementary Stream Source' <<<"$list"; then
  pass "the mapper lists \"KRVN Elementary Stream Source\""
else
  fail "the mapper lists \"KRVN Elementary Stream Source\"" "$list"
fi

echo "== wine: krvdec.exe through the board server"
wine_board_server "$native" "$work/board.log" ||
  { fail "the board server starts" "$(cat "$work/board.log")"; exit 1; }
export KRVN_BOARD_SERVER="$board_server"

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

echo "== wine: what the user sees (VMR-9, VMR-7, Sample Grabber) against FFmpeg's pictures"
# Clips whose pictures stay still, so the moment of a screenshot need not be exact, and whose two
# fields differ (the even lines bars, the odd ones a ramp): a field shown in the other's place,
# a field drawn as a frame or a chroma plane drawn as luma is far from FFmpeg's picture.
shots="$build/tests/wine/screenshots"
rm -rf "$shots"
mkdir -p "$shots"
clips="$work/clips"
mkdir -p "$clips"
make_clip() {  # NAME WxH ORDER(progressive|tff|bff) CODEC(mpeg2|h264) FRAMES
  local name=$1 size=$2 order=$3 codec=$4 frames=$5 args=()
  local w=${size%x*} h=${size#*x}
  [ -f "$clips/pattern-$size.yuv" ] || ffmpeg -v error -nostdin -f lavfi -i "color=gray:s=$size" \
    -vf "format=yuv420p,geq=lum='if(mod(Y\,2)\,30+200*mod(floor(X/40)\,2)\,16+X*220/W)':cb='100+X*56/W':cr='160-Y*64/H'" \
    -frames:v 1 -f rawvideo -y "$clips/pattern-$size.yuv"
  case "$codec-$order" in
    mpeg2-progressive) args=(-c:v mpeg2video -q:v 2 -g 15 -f mpeg2video) ;;
    mpeg2-tff) args=(-vf setfield=tff -c:v mpeg2video -flags +ilme+ildct -top 1 -q:v 2 -g 15 -f mpeg2video) ;;
    mpeg2-bff) args=(-vf setfield=bff -c:v mpeg2video -flags +ilme+ildct -top 0 -q:v 2 -g 15 -f mpeg2video) ;;
    h264-progressive) args=(-c:v libx264 -crf 10 -f h264) ;;
    h264-tff) args=(-vf setfield=tff -c:v libx264 -crf 10 -x264-params interlaced=1:tff=1 -f h264) ;;
    h264-bff) args=(-vf setfield=bff -c:v libx264 -crf 10 -x264-params interlaced=1:bff=1 -f h264) ;;
  esac
  ffmpeg -v error -nostdin -f rawvideo -pix_fmt yuv420p -s "$size" -r 30000/1001 \
    -stream_loop $((frames - 1)) -i "$clips/pattern-$size.yuv" -frames:v "$frames" "${args[@]}" \
    -y "$clips/$name"
  # FFmpeg's last picture, converted as Wine's renderers convert NV12 (full-range BT.601).
  ffmpeg -v error -nostdin -i "$clips/$name" \
    -vf "scale=in_range=pc:in_color_matrix=bt601,format=rgb24" -update 1 -y "$clips/$name.png"
}
# probe_shot OUT SHOT WxH GRAPHPROBE-ARGUMENTS...: runs graphprobe with a hold and takes the
# W x H corner of the screen once it says "still"; graphprobe's exit status.
probe_shot() {
  local out=$1 shot=$2 size=$3 go="$WINE_ROOT/go" pid
  shift 3
  rm -f "$go" "$shot"
  : >"$out"
  "$WINE" "$app/graphprobe.exe" "$@" --hold "$(wine_path "$go")" >"$out" \
    2>>"$work/wine-stderr.txt" &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^still' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^still' "$out" && import -display "$DISPLAY" -window root -crop "${size}+0+0" +repage "$shot"
  touch "$go"
  wine_wait_exit "$pid" 60
}
# The mean difference of two pictures, 0 (the same) to 1.
mean_difference() {
  compare -metric MAE "$1" "$2" null: 2>&1 | sed -n 's/.*(\([0-9.e-]*\)).*/\1/p'
}
# Close to FFmpeg's picture: the renderer's own scaling and rounding stay far below this bound;
# a garbled or green picture is far above it (0.1 and more).
bound=0.02
check_picture() {  # LABEL SHOT REFERENCE
  local mae
  if [ ! -s "$2" ]; then
    fail "$1: the renderer shows FFmpeg's picture" "no screenshot (graphprobe: $(tr -d '\r' <"${2%.png}.txt" | tail -3 | paste -sd' '))"
    return
  fi
  mae="$(mean_difference "$2" "$3")"
  if awk -v m="$mae" -v b="$bound" 'BEGIN { exit !(m != "" && m < b) }'; then
    pass "$1: the renderer shows FFmpeg's picture (mean difference $mae)"
  else
    fail "$1: the renderer shows FFmpeg's picture" "mean difference ${mae:-unknown}, bound $bound; $2"
  fi
}
cases=(
  "mpeg2-480p.m2v 720x480 progressive mpeg2" "mpeg2-480i-tff.m2v 720x480 tff mpeg2"
  "mpeg2-480i-bff.m2v 720x480 bff mpeg2" "mpeg2-1080i-tff.m2v 1920x1080 tff mpeg2"
  "h264-480p.h264 720x480 progressive h264" "h264-480i-tff.h264 720x480 tff h264"
  "h264-480i-bff.h264 720x480 bff h264" "h264-1080i-tff.h264 1920x1080 tff h264"
)
for c in "${cases[@]}"; do
  read -r name size order codec <<<"$c"
  make_clip "$name" "$size" "$order" "$codec" 30
  ways=("")
  [ "$codec" = h264 ] && ways+=(--avc1)
  for way in "${ways[@]}"; do
    label="$name${way:+ as AVC1}"
    for renderer in vmr9 vmr7; do
      stem="$shots/${name%.*}${way:+-avc1}-$renderer"
      # shellcheck disable=SC2086
      probe_shot "$stem.txt" "$stem.png" "$size" "$(wine_path "$clips/$name")" "$renderer" $way
      check_picture "$label, $renderer" "$stem.png" "$clips/$name.png"
    done
    out="$shots/${name%.*}${way:+-avc1}-grabber.txt"
    # shellcheck disable=SC2086
    win "$app/graphprobe.exe" "$(wine_path "$clips/$name")" grabber $way >"$out"
    expect "$label, Sample Grabber: every buffer the size of its connected type ($(
      tr -d '\r' <"$out" | sed -n 's/^connected //p'))" "mismatched 0" \
      "$(tr -d '\r' <"$out" | grep '^mismatched' || echo "no answer: $(tail -1 "$out")")"
  done
done

echo "== wine: RenderFile and the media control interface find krvSource and the decoder"
for name in mpeg2-480p.m2v h264-480p.h264; do
  stem="$shots/${name%.*}-renderfile"
  probe_shot "$stem.txt" "$stem.png" 720x480 "$(wine_path "$clips/$name")" render
  status=$?
  out="$(tr -d '\r' <"$stem.txt")"
  if [ "$status" = 0 ] && grep -qx 'decoder KRVN HD Decoder' <<<"$out" && grep -qx complete <<<"$out"
  then
    pass "$name: RenderFile builds $(sed -n 's/^filter //p' <<<"$out" | paste -sd',' | sed 's/,/, /g') and plays to EC_COMPLETE"
  else
    fail "$name: RenderFile builds source, decoder and renderer and plays to the end" "$out"
  fi
  check_picture "$name, RenderFile's renderer" "$stem.png" "$clips/$name.png"
done
make_clip mpeg2-480p-3s.m2v 720x480 progressive mpeg2 90
stem="$shots/mpeg2-480p-3s-mci"
probe_shot "$stem.txt" "$stem.png" 720x480 "$(wine_path "$clips/mpeg2-480p-3s.m2v")" mci
status=$?
out="$(tr -d '\r' <"$stem.txt")"
if [ "$status" = 0 ] && grep -qx complete <<<"$out"; then
  pass "the media control interface opens it as mpegvideo and plays it to the end (MCI_NOTIFY_SUCCESSFUL)"
else
  fail "the media control interface plays it to the end" "$out"
fi

echo "== wine: the 32-bit build in the same prefix"
if [ -z "$build32" ]; then
  fail "the 32-bit build is tested" "no WINDOWS32_BUILD given"
elif [ ! -x /usr/lib/wine/wine ]; then
  fail "the 32-bit build is tested" "no 32-bit Wine (scripts/setup installs wine32:i386)"
else
  app32="$WINEPREFIX/drive_c/KRVN32"
  mkdir -p "$app32"
  cp "$build32/filter/krvDFilter.dll" "$build32/emulator/krvDIL.dll" "$build32/tools/krvSource.dll" \
    "$build32/tools/krvdec.exe" "$build32/tools/krvreg.exe" "$build32/tests/wine/graphprobe.exe" \
    "$app32/"
  for dll in krvDFilter krvSource; do
    win 'C:\windows\syswow64\regsvr32.exe' /s "C:\\KRVN32\\$dll.dll"
    expect "32-bit regsvr32 $dll.dll exit status" 0 "$?"
  done
  # Each bitness has its own view of the classes: the 32-bit server beside the 64-bit one.
  expect "the 32-bit view's server is the 32-bit library" 'C:\KRVN32\krvDFilter.dll' \
    "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "" "/ve /reg:32")"
  expect "the 64-bit view's server is still the 64-bit library" 'C:\KRVN\krvDFilter.dll' \
    "$(reg_value "HKCR\\CLSID\\$clsid\\InprocServer32" "" "/ve /reg:64")"
  list="$(win "$app32/krvreg.exe" list | tr -d '\r')"
  entry="$(awk '/^[^ ]/ { on = $0 == "KRVN HD Decoder" } on' <<<"$list")"
  if grep -qi "$clsid" <<<"$entry" && grep -q '0x00800000' <<<"$entry" &&
    [ "$(grep -ci 'AVC1\|H264\|MPEG2_VIDEO\|MPEG1Video\|WVC1\|8D2D71CB' <<<"$entry")" -ge 6 ]; then
    pass "the 32-bit mapper lists \"KRVN HD Decoder\", merit 0x00800000, its six input types"
  else
    fail "the 32-bit mapper lists \"KRVN HD Decoder\" with merit and types" "$entry"
  fi
  grep -q '^KRVN Elementary Stream Source' <<<"$list" &&
    pass "the 32-bit mapper lists \"KRVN Elementary Stream Source\"" ||
    fail "the 32-bit mapper lists \"KRVN Elementary Stream Source\"" "$list"
  # The same pictures as the 64-bit build's, through the 32-bit graph and decoder.
  for stream in mpeg2-480i-cc.m2v h264-480i-cc.h264; do
    base="$work/${stream%.*}"
    win "$app32/krvdec.exe" "$(wine_path "$work/$stream")" -o "$(wine_path "$base-win32.y4m")" \
      --quiet >/dev/null
    status=$?
    frame_md5 "$base-win32.y4m" >"$base-win32.md5" 2>/dev/null
    if [ "$status" = 0 ] && [ -s "$base-win32.md5" ] && cmp -s "$base-win32.md5" "$base-win.md5"; then
      pass "$stream: 32-bit krvdec.exe, $(wc -l <"$base-win32.md5") pictures, the 64-bit build's"
    else
      fail "$stream: 32-bit krvdec.exe gives the 64-bit build's pictures" \
        "exit $status, $(wc -l <"$base-win32.md5" 2>/dev/null) pictures"
    fi
  done
  for name in mpeg2-480p.m2v h264-480p.h264; do
    stem="$shots/${name%.*}-vmr9-32bit"
    app_saved="$app"
    app="$app32"
    probe_shot "$stem.txt" "$stem.png" 720x480 "$(wine_path "$clips/$name")" vmr9
    app="$app_saved"
    check_picture "$name, 32-bit graph, vmr9" "$stem.png" "$clips/$name.png"
  done
fi

echo "== wine: a second process while the board decodes"
long="$work/long.m2v"
for _ in $(seq 40); do cat "$samples/mpeg2-480i-cc.m2v"; done >"$long"
# The decode holds the board once a session newer than those of the checks before shows in the
# server's log.
sessions_before="$(grep -c 'session .* started' "$work/board.log")"
wine_spawn decoder "$app/krvdec.exe" "$(wine_path "$long")" --quiet >"$work/long.out" 2>&1
for _ in $(seq 200); do
  [ "$(grep -c 'session .* started' "$work/board.log")" -gt "$sessions_before" ] && sleep 1 && break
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

echo "== wine: the decoder's property page (OleCreatePropertyFrame on a running graph)"
page_key='HKLM\Software\Korvane\Lumora\82114'
# page_check APP LABEL SHOT REGISTRY-VIEW: pageprobe on a playing graph that RenderFile built; the
# page's texts read back through the platform, a screenshot of the frame, Apply with two changed
# settings, found in the registry view of the probe's bitness (/reg:64 or /reg:32).
page_check() {
  local app=$1 label=$2 shot=$3 view=$4 out="$work/page-$2.txt" go="$WINE_ROOT/page-go" pid size status
  "$WINE" reg delete "$page_key" /f "$view" >/dev/null 2>&1
  rm -f "$go" "$shot"
  : >"$out"
  "$WINE" "$app/pageprobe.exe" "$(wine_path "$long")" --hold "$(wine_path "$go")" >"$out" \
    2>>"$work/wine-stderr.txt" &
  pid=$!
  for _ in $(seq 600); do
    grep -q '^still' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  size="$(tr -d '\r' <"$out" | sed -n 's/^window 0 0 \([0-9]*\) \([0-9]*\)$/\1x\2/p')"
  grep -q '^still' "$out" && [ -n "$size" ] &&
    import -display "$DISPLAY" -window root -crop "${size}+0+0" +repage "$shot"
  touch "$go"
  wine_wait_exit "$pid" 120
  status=$?
  out="$(tr -d '\r' <"$out")"
  expect "$label: pageprobe exit status" 0 "$status"
  [ "$status" = 0 ] || sed 's/^/        /' <<<"$out" | tail -5
  expect "$label: the decoder names one page" "pages 1" "$(grep '^pages' <<<"$out")"
  expect "$label: the frame shows it" "frame KRVN HD Decoder" "$(grep '^frame' <<<"$out" |
    sed 's/^frame .*KRVN HD Decoder.*/frame KRVN HD Decoder/')"
  expect "$label: the board, the streams and the settings as the page shows them" \
"text board KRVN 582116
text codec MPEG-2
text input-size 720 x 480
text scan Interlaced
text output-size 720 x 480
checked YV12Only 0
checked UseInputFrameRate 1
checked DeliverCCData 1
checked FilterDebug 0
edit ProcOutTimeOut 15000
list Interlaced From the stream" \
    "$(grep -E '^text (board|codec|input-size|scan|output-size) |^checked (YV12Only|UseInputFrameRate|DeliverCCData|FilterDebug) |^edit |^list ' <<<"$out")"
  local versions
  versions="$(grep -E '^text (hardware|firmware|driver) ' <<<"$out")"
  if [ "$(grep -c 'Not available' <<<"$versions")" = 0 ] && [ "$(wc -l <<<"$versions")" = 3 ]; then
    pass "$label: the hardware type, firmware and driver versions ($(cut -d' ' -f3- <<<"$versions" | paste -sd';' | sed 's/;/; /g'))"
  else
    fail "$label: the hardware type, firmware and driver versions" "$versions"
  fi
  if grep -qx refreshed <<<"$out" && [ "$(sed -n 's/^text delivered //p' <<<"$out")" -gt 0 ] 2>/dev/null
  then
    pass "$label: the counters run while shown ($(sed -n 's/^text delivered //p' <<<"$out") pictures delivered)"
  else
    fail "$label: the counters run while shown" "$(grep -E '^text (delivered|repeats)|^refreshed' <<<"$out")"
  fi
  expect "$label: Apply is enabled by a change and done by Apply" \
    "apply enabled 0 apply enabled 1 apply enabled 0" "$(grep '^apply' <<<"$out" | paste -sd' ')"
  expect "$label: Apply wrote the settings" "registry ProcOutTimeOut 12345
registry FilterDebug 1" "$(grep '^registry' <<<"$out")"
  expect "$label: the prefix's registry holds them" "0x3039 0x1" "$(
    for v in ProcOutTimeOut FilterDebug; do
      "$WINE" reg query "$page_key" /v "$v" "$view" 2>/dev/null | tr -d '\r' |
        sed -n 's/.*REG_DWORD *//p'
    done | paste -sd' ')"
  expect "$label: OK closes the frame" "closed 0x00000000" "$(grep '^closed' <<<"$out")"
  if [ -s "$shot" ]; then pass "$label: screenshot $shot"; else fail "$label: screenshot"; fi
  "$WINE" reg delete "$page_key" /f "$view" >/dev/null 2>&1
}
page_check "$app" 64-bit "$shots/decoder-property-page.png" /reg:64
if [ -n "$build32" ] && [ -f "$build32/tests/wine/pageprobe.exe" ] && [ -d "${app32:-}" ]; then
  cp "$build32/tests/wine/pageprobe.exe" "$app32/"
  page_check "$app32" 32-bit "$shots/decoder-property-page-32bit.png" /reg:32
fi

echo "wine-filter: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
