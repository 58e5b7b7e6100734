# Sourced by scripts/test and scripts/test-sanitized: runs ctest in a build directory the
# way CI does, with a throw-away home and runtime directory, a private session bus with an
# unlocked keyring, and a virtual display for the desktop suite.
# usage: run_suite BUILD_DIR [ctest arguments...]
run_suite() {
  local build_dir=$1; shift
  local test_home runtime_dir
  test_home=$(mktemp -d)
  runtime_dir=$(mktemp -d)
  chmod 700 "$runtime_dir"
  # shellcheck disable=SC2064  # the paths are fixed now, on purpose
  trap "rm -rf '$test_home' '$runtime_dir'" EXIT
  (
    export HOME="$test_home" XDG_RUNTIME_DIR="$runtime_dir"
    export XDG_CONFIG_HOME="$test_home/.config" XDG_DATA_HOME="$test_home/.local/share" XDG_CACHE_HOME="$test_home/.cache"
    export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 GDK_BACKEND=x11
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    export SUITE_BUILD_DIR="$build_dir"
    dbus-run-session -- bash -euo pipefail -c '
      echo -n ci-keyring-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
        ctest --test-dir "$SUITE_BUILD_DIR" --output-on-failure "$@"' run_suite "$@"
  )
}
