#!/usr/bin/env bash
# Starts the real desktop executable on a virtual X display, waits for its
# main window, saves a screenshot of it and checks that the start was
# logged once.
# Usage: screenshot_test.sh EXECUTABLE OUTPUT_PNG MODELS_DIR VERSION
# VERSION is the program's version as the build knows it (the window title
# and the start record name it).
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  exe=$2 out=$3 title="\"Vantrel Subtitles $4"
  "$exe" &
  pid=$!
  stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  trap stop EXIT
  id=
  for _ in $(seq 1 300); do
    id=$(xwininfo -root -tree | awk -v title="$title" 'index($0, title) { print $1; exit }')
    [ -n "$id" ] && break
    kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window appeared" >&2; exit 1; }
    sleep 0.1
  done
  [ -n "$id" ] || { echo "no main window appeared" >&2; exit 1; }
  # The first paint may land late on a busy machine: capture again until
  # the picture holds the window's text and widgets (a blank capture has
  # one or two colours).
  for _ in $(seq 1 120); do
    sleep 0.25
    import -window "$id" "$out"
    [ "$(identify -format '%k' "$out")" -ge 16 ] && break
  done
  exit 0
fi

exe=$1 out=$2 models=$3 version=$4
for tool in xvfb-run xwininfo import identify; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export VANTREL_SUBTITLES_PARAKEET_MODELS_DIR="$models"
export QT_QPA_PLATFORM=xcb
mkdir -p "$(dirname "$out")"
rm -f "$out"

# Once in a full parallel test run the program found no X server on the
# display xvfb-run had just started; a real fault fails every try.
for try in 1 2 3; do
  if xvfb-run -a -s "-screen 0 1024x768x24" "$0" --inside "$exe" "$out" "$version"; then break; fi
  [ "$try" -lt 3 ] || exit 1
  echo "the display or the program failed; trying again" >&2
  rm -f "$out" "$XDG_CACHE_HOME/Vantrel Subtitles/logs/vantrel-subtitles.log"
done

read -r width height < <(identify -format '%w %h\n' "$out")
if [ "$width" -lt 640 ] || [ "$height" -lt 560 ]; then
  echo "screenshot is ${width}x${height}, smaller than the window's minimum size" >&2
  exit 1
fi
# A blank capture has one or two colours; the window has text and widgets.
colours=$(identify -format '%k' "$out")
if [ "$colours" -lt 16 ]; then
  echo "screenshot has only $colours colours" >&2
  exit 1
fi
log="$XDG_CACHE_HOME/Vantrel Subtitles/logs/vantrel-subtitles.log"
starts=$(grep -c "INFO vantrel_subtitles\.app event=app_start version=${version//./\\.}\$" "$log" || true)
if [ "$starts" != 1 ]; then
  echo "expected one start record in the log, found $starts" >&2
  exit 1
fi
echo "screenshot saved: $out (${width}x${height})"
