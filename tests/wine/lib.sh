# Shell functions for tests that run our Windows builds under Wine, windows on a virtual X
# server. Source this file, then:
#
#   wine_start             a fresh 64-bit prefix and an X server for the whole stage; sets
#                          WINEPREFIX, DISPLAY, WINE (the loader) and WINE_ROOT (a scratch
#                          folder that wine_stop removes); arms a trap that calls wine_stop
#   wine_stop              ends the prefix's wineserver and everything it runs, and the X server
#   wine_spawn VAR EXE ... starts a program in the background; its process id goes in VAR
#   wine_wait_exit PID [SECONDS]
#                          waits for a spawned program to end and returns its exit status (124
#                          when it did not end in time: it is then ended)
#   wine_path PATH         the Windows name of a Linux path (through drive Z:)
#   wine_screenshot FILE [X Y W H]
#                          the screen, or the part given, as a PNG
#   wine_board_server LINUX_BUILD LOG
#                          starts LINUX_BUILD's krvn-board on a private board directory of
#                          WINE_ROOT (exported as KRVN_BOARD_DIR), its output in LOG; sets
#                          board_pid, and board_server to the address and token file (by its
#                          Windows name) that KRVN_BOARD_SERVER takes; fails when the server has
#                          not said its port within 10 s
#
# The prefix uses one virtual desktop (WINE_SCREEN, 1024x768 unless set before wine_start), so
# windows get frames and title bars drawn by Wine and every program of the prefix sees the same
# windows.

WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

wine_start() {
  WINE_ROOT="$(mktemp -d "${TMPDIR:-/tmp}/krvn-wine.XXXXXX")"
  export WINEPREFIX="$WINE_ROOT/prefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installers
  trap wine_stop EXIT
  WINE_SCREEN="${WINE_SCREEN:-1024x768}"
  Xvfb -displayfd 3 -screen 0 "${WINE_SCREEN}x24" -nolisten tcp 3>"$WINE_ROOT/display" \
    >"$WINE_ROOT/xvfb.log" 2>&1 &
  WINE_XVFB_PID=$!
  local i
  for i in $(seq 100); do
    [ -s "$WINE_ROOT/display" ] && break
    sleep 0.1
  done
  [ -s "$WINE_ROOT/display" ] || { echo "wine: the X server did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$WINE_ROOT/display")"
  "$WINE" wineboot --init >"$WINE_ROOT/wineboot.log" 2>&1
  "$WINE" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
  "$WINE" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$WINE_SCREEN" /f \
    >/dev/null 2>&1
  # Wine's own fonts (Debian's fonts-wine: MS Sans Serif, Tahoma, Marlett for the caption
  # buttons) where every program of the prefix finds them.
  if [ -d /usr/share/wine/fonts ]; then
    cp /usr/share/wine/fonts/* "$WINEPREFIX/drive_c/windows/Fonts/" 2>/dev/null || true
  fi
  # The desktop that wineboot made has no such setting; the next program makes it anew.
  "$WINESERVER" -k >/dev/null 2>&1 || true
  "$WINESERVER" -w >/dev/null 2>&1 || true
}

wine_stop() {
  local status=$?
  trap - EXIT
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    "$WINESERVER" -k >/dev/null 2>&1 || true
    "$WINESERVER" -w >/dev/null 2>&1 || true
  fi
  if [ -n "${WINE_XVFB_PID:-}" ]; then
    kill "$WINE_XVFB_PID" 2>/dev/null || true
    wait "$WINE_XVFB_PID" 2>/dev/null || true
    WINE_XVFB_PID=
  fi
  [ -n "${WINE_ROOT:-}" ] && rm -rf "$WINE_ROOT"
  WINE_ROOT=
  return $status
}

wine_spawn() {
  local var=$1
  shift
  "$WINE" "$@" &
  printf -v "$var" '%s' $!
}

wine_wait_exit() {
  local pid=$1 seconds=${2:-20} i
  for i in $(seq $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 124
  fi
  wait "$pid"
}

wine_path() {
  local path
  path="$(realpath -m "$1")"
  printf 'Z:%s\n' "${path//\//\\}"
}

wine_screenshot() {
  local file=$1
  if [ $# -ge 5 ]; then
    import -display "$DISPLAY" -window root -crop "${4}x${5}+${2}+${3}" +repage "$file"
  else
    import -display "$DISPLAY" -window root "$file"
  fi
}

# The checks of a stage: each says ok or FAIL with what was found; the stage ends with the
# counts and fails when any check failed.
failed=0
passed=0
wine_board_server() {
  export KRVN_BOARD_DIR="$WINE_ROOT/board"
  mkdir -p "$KRVN_BOARD_DIR" && chmod 700 "$KRVN_BOARD_DIR"
  "$1/emulator/krvn-board" >"$2" 2>&1 &
  board_pid=$!
  local port= i
  for i in $(seq 100); do
    port="$(sed -n 's/^krvn-board: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$2")"
    [ -n "$port" ] && [ -s "$KRVN_BOARD_DIR/krvn-board.token" ] && break
    port=
    sleep 0.1
  done
  [ -n "$port" ] || return 1
  board_server="127.0.0.1:$port,$(wine_path "$KRVN_BOARD_DIR/krvn-board.token")"
}

pass() {
  echo "  ok    $1"
  passed=$((passed + 1))
}
fail() {
  echo "  FAIL  $1" >&2
  [ $# -gt 1 ] && printf '%s\n' "$2" | sed 's/^/        /' >&2
  failed=$((failed + 1))
}
# expect NAME EXPECTED ACTUAL
expect() {
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1" "expected: $2"$'\n'"got:      $3"; fi
}
