#!/bin/sh
# Runs a command the way the shell's tests need it: in a network namespace of its own (so that
# ports 3030 and 3032 are its own), with an X server, a session bus, an unlocked keyring and a
# temporary HOME.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run" QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
export TMPDIR="$home/tmp"
mkdir -p "$XDG_RUNTIME_DIR" "$TMPDIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The engine's sandbox refuses to run as root, which the namespace makes everyone; only tests ever
# run it so.
export QTWEBENGINE_DISABLE_SANDBOX=1
if [ "$(id -u)" = 0 ]; then namespace=-n; else namespace=-rn; fi
in_namespace() {
  if unshare $namespace true 2>/dev/null; then
    unshare $namespace sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    # A chroot refuses a user namespace to anyone but root: the tests then share the machine's
    # network, and need its ports 3030 and 3032 free.
    "$@"
  fi
}
status=0
in_namespace xvfb-run -a -s "-screen 0 1440x900x24" dbus-run-session -- sh -c '
  echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec "$@"' sh "$@" || status=$?
exit "$status"
