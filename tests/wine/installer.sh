#!/usr/bin/env bash
# KRVN-HD-Decoder-Setup.exe under Wine, in a fresh prefix: a silent install puts the libraries
# of both bitnesses, Quentor, its Start menu entry and the Add/Remove Programs entry in place and
# registers the filter with the platform's mapper in both views; krvdec.exe from the install
# folder decodes through the board server to FFmpeg's pictures; Quentor starts from its
# installed path; an upgrade from an older version keeps nothing of it; a silent uninstall
# leaves the prefix's files and registry as they were before.
#   tests/wine/installer.sh WINDOWS_BUILD WINDOWS32_BUILD LINUX_BUILD SETUP_EXE
# (build/windows, build/windows32, build/release: krvn-board and the samples, and
# build/installer/KRVN-HD-Decoder-Setup.exe). Exit status 0 when every check passed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
usage="usage: tests/wine/installer.sh WINDOWS_BUILD WINDOWS32_BUILD LINUX_BUILD SETUP_EXE"
build="$(realpath "${1:?$usage}")"
build32="$(realpath "${2:?$usage}")"
native="$(realpath "${3:?$usage}")"
setup="$(realpath "${4:?$usage}")"
source "$here/lib.sh"

echo "== wine: installer (prefix and X server)"
# The installer, like every NSIS installer, is a 32-bit program: it runs on 32- and 64-bit
# Windows alike, and needs Wine's 32-bit loader here.
if [ ! -x /usr/lib/wine/wine ]; then
  echo "  skipped: no 32-bit Wine loader (/usr/lib/wine/wine, Debian's wine32:i386)"
  exit 0
fi
board_pid=
finish_stage() {
  local status=$?
  [ -n "$board_pid" ] && { kill -TERM "$board_pid" 2>/dev/null; wait "$board_pid" 2>/dev/null; }
  (exit $status)
  wine_stop
}
wine_start || exit 1
trap finish_stage EXIT
export LC_ALL=C.UTF-8
work="$WINE_ROOT/work"
mkdir -p "$work"

title="Korvane High Definition Video Decoder Utility"
dir64="$WINEPREFIX/drive_c/Program Files/Korvane/KRVN HD Decoder"
dir32="$WINEPREFIX/drive_c/Program Files (x86)/Korvane/KRVN HD Decoder"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Korvane/Quentor.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KRVN HD Decoder'
version="$(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$build/version.nsh")"

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails WHAT at the deadline.
wait_until() {
  local seconds=$1 what=$2 end=$((SECONDS + $1))
  shift 2
  until "$@"; do
    ((SECONDS >= end)) && { fail "$what (within $seconds s)"; return 1; }
    sleep 0.2
  done
}
# Every file below the prefix's program folders, the Start menu and the user's temporary folder,
# and the registry, as text a diff compares. The registry is exported through the platform
# (regedit /E); what Wine itself rewrites as programs start (its device, audio and display
# state, the time zone's dynamic data, the DirectShow device enumerator's cache that krvdec's
# graph fills) is left out, and so are krvdec's call journals in the temporary folder and the
# empty folder that Wine's restart leaves of the uninstaller's copy (the copy itself must go).
snapshot() {
  local out=$1
  (cd "$WINEPREFIX/drive_c" &&
    find "Program Files" "Program Files (x86)" "ProgramData/Microsoft/Windows/Start Menu" \
      users/*/Temp -print | sort |
    grep -v -e '/krvdec-journal\.' -e '/Temp/~nsu[0-9]*\.tmp$') >"$out.files"
  "$WINE" regedit /E "$(wine_path "$out.reg")" >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$out.reg" | tr -d '\r' |
    awk '/^\[/ { skip = ($0 ~ /\\(Enum|Control\\(Video|DeviceClasses)|Hardware Profiles|HARDWARE|TimeZoneInformation|Software\\Wine|Volatile Environment|MMDevices|Microsoft\\ActiveMovie|Control\\Class\\)/) }
         !skip' >"$out.txt"
}
mapper_lists() {  # BUILD: the number of "KRVN HD Decoder" lines of that bitness's krvreg list
  "$WINE" "$1/tools/krvreg.exe" list 2>/dev/null | grep -c 'KRVN HD Decoder'
}

snapshot "$work/before"

echo "== wine: silent install of version $version"
"$WINE" "$setup" /S
expect "the installer's exit status" 0 "$?"
missing=""
for file in krvDFilter.dll krvDIL.dll krvSource.dll krvdec.exe Quentor.exe message/eng.xml \
  uninstall.exe; do
  [ -f "$dir64/$file" ] || missing+=" 64:$file"
done
for file in krvDFilter.dll krvDIL.dll krvSource.dll; do
  [ -f "$dir32/$file" ] || missing+=" 32:$file"
done
[ -f "$shortcut" ] || missing+=" Start menu entry"
expect "every file in its program folder, and the Start menu entry" "" "$missing"
cmp -s "$dir32/krvDFilter.dll" "$build32/filter/krvDFilter.dll" &&
  cmp -s "$dir64/krvDFilter.dll" "$build/filter/krvDFilter.dll"
expect "each bitness's filter in its own folder" 0 "$?"
entry="$("$WINE" reg query "$uninstall_key" 2>/dev/null | tr -d '\r' |
  sed -n 's/^ *\(DisplayName\|DisplayVersion\|Publisher\|UninstallString\) *REG_SZ *//p')"
expect "Add/Remove Programs: name, version, publisher, uninstall command" "KRVN HD Decoder
$version
Korvane
\"C:\\Program Files\\Korvane\\KRVN HD Decoder\\uninstall.exe\"" "$entry"
expect "the mapper lists the decoder (64-bit view)" 1 "$(mapper_lists "$build")"
expect "the mapper lists the decoder (32-bit view)" 1 "$(mapper_lists "$build32")"

echo "== wine: the installed programs"
if wine_board_server "$native" "$work/board.log"; then
  export KRVN_BOARD_SERVER="$board_server"
  es="$native/samples/mpeg2-480i-cc.m2v"
  "$WINE" "$dir64/krvdec.exe" "$(wine_path "$es")" -o "$(wine_path "$work/out.y4m")" --quiet \
    >/dev/null 2>"$work/krvdec.err"
  expect "krvdec.exe from the install folder: exit status" 0 "$?"
  ffmpeg -v error -i "$es" -f framemd5 - | grep -v '^#' | awk -F, '{ print $NF }' >"$work/ff.md5"
  ffmpeg -v error -i "$work/out.y4m" -f framemd5 - 2>/dev/null | grep -v '^#' |
    awk -F, '{ print $NF }' >"$work/win.md5"
  if [ -s "$work/win.md5" ] && cmp -s "$work/win.md5" "$work/ff.md5"; then
    pass "krvdec.exe: $(wc -l <"$work/win.md5") pictures, each the same as FFmpeg's"
  else
    fail "krvdec.exe: the pictures are FFmpeg's" "$(tail -3 "$work/krvdec.err")"
  fi
  unset KRVN_BOARD_SERVER
else
  fail "the board server starts" "$(cat "$work/board.log")"
fi
kill -TERM "$board_pid" 2>/dev/null
wait "$board_pid" 2>/dev/null
board_pid=
"$WINE" "$dir64/Quentor.exe" &
quentor=$!
if "$WINE" "$build/tests/wine/winprobe.exe" wait "$title" 30; then
  pass "Quentor starts from its installed path"
  wine_screenshot "$work/quentor.png" >/dev/null 2>&1
  "$WINE" "$build/tests/wine/winprobe.exe" click "$title" 2
else
  fail "Quentor starts from its installed path"
fi
wine_wait_exit "$quentor" 30 >/dev/null

echo "== wine: upgrade from an older version"
# An older version had a library this one no longer has: the upgrade leaves nothing of it.
older="$work/older-setup.exe"
makensis -V1 -DVERSION=2.5.0.0 -DVERSION_MAJOR=2 -DVERSION_MINOR=5 -DBUILD64="$build" \
  -DBUILD32="$build32" -DRETIRED_FILE="$build32/emulator/krvDIL.dll" -DOUTFILE="$older" \
  "$here/../../packaging/windows/installer.nsi" >/dev/null
"$WINE" "$setup" /S  # the current one goes too, through the older's upgrade below
"$WINE" "$older" /S
expect "the older version is installed, with its retired library" "2.5.0.0 yes" \
  "$("$WINE" reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *DisplayVersion *REG_SZ *//p') $([ -f "$dir32/krvRetired.dll" ] && echo yes)"
"$WINE" "$setup" /S
expect "the upgrade's exit status" 0 "$?"
expect "after the upgrade: the version, the retired library gone, the decoder in both views" \
  "$version no 1 1" \
  "$("$WINE" reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' |
    sed -n 's/^ *DisplayVersion *REG_SZ *//p') $([ -f "$dir32/krvRetired.dll" ] && echo yes ||
    echo no) $(mapper_lists "$build") $(mapper_lists "$build32")"

echo "== wine: silent uninstall"
# The uninstaller copies itself away and runs from there: the prefix is compared once its
# own folder is gone.
"$WINE" "$dir64/uninstall.exe" /S
gone() { [ ! -e "$dir64" ] && ! "$WINE" reg query "$uninstall_key" >/dev/null 2>&1; }
wait_until 60 "the uninstaller ends" gone
expect "the mapper no longer lists the decoder (64-bit view)" 0 "$(mapper_lists "$build")"
expect "the mapper no longer lists the decoder (32-bit view)" 0 "$(mapper_lists "$build32")"
# The uninstaller's copy of itself in the temporary folder cannot delete itself: it leaves its
# removal to the platform's next start (PendingFileRenameOperations), which wineboot -r is.
"$WINE" wineboot -r >/dev/null 2>&1
snapshot "$work/after"
expect "no file of ours is left" "" "$(diff "$work/before.files" "$work/after.files")"
expect "the registry is as before the install" "" \
  "$(diff "$work/before.txt" "$work/after.txt" | head -20)"

echo "== wine: install and uninstall on a 32-bit Windows"
# A prefix of its own, 32-bit only: the 32-bit libraries and the uninstaller go to its one
# program folder, and nothing of the 64-bit part (no Quentor, no Start menu entry).
"$WINESERVER" -k >/dev/null 2>&1
"$WINESERVER" -w >/dev/null 2>&1
export WINEPREFIX="$WINE_ROOT/prefix32" WINEARCH=win32
wine32=/usr/lib/wine/wine
"$wine32" wineboot --init >"$work/wineboot32.log" 2>&1
dir="$WINEPREFIX/drive_c/Program Files/Korvane/KRVN HD Decoder"
before="$(cd "$WINEPREFIX/drive_c" && find "Program Files" ProgramData -print | sort)"
"$wine32" "$setup" /S
expect "the installer's exit status (32-bit Windows)" 0 "$?"
expect "the 32-bit part alone, in the program folder" "krvDFilter.dll
krvDIL.dll
krvSource.dll
uninstall.exe" "$(ls "$dir" 2>&1)"
cmp -s "$dir/krvDFilter.dll" "$build32/filter/krvDFilter.dll"
expect "the 32-bit filter" 0 "$?"
expect "the mapper lists the decoder" 1 \
  "$("$wine32" "$build32/tools/krvreg.exe" list 2>/dev/null | grep -c 'KRVN HD Decoder')"
"$wine32" "$dir/uninstall.exe" /S
gone32() { [ ! -e "$dir" ] && ! "$wine32" reg query "$uninstall_key" >/dev/null 2>&1; }
wait_until 60 "the uninstaller ends (32-bit Windows)" gone32
expect "the mapper no longer lists the decoder (32-bit Windows)" 0 \
  "$("$wine32" "$build32/tools/krvreg.exe" list 2>/dev/null | grep -c 'KRVN HD Decoder')"
expect "no file of ours is left (32-bit Windows)" "" \
  "$(diff <(echo "$before") <(cd "$WINEPREFIX/drive_c" && find "Program Files" ProgramData -print |
    sort))"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
