#!/usr/bin/env bash
# usage: setup_test.sh SOURCE_DIR
# Runs scripts/setup as if by a user who is not root (`id -u` answers 1000) with a `sudo`
# that only notes it was called:
# 1. in the source tree, where every package and both npm packages are in place: setup
#    ends with 0, says nothing and never calls sudo;
# 2. in a copy of the tree without third_party/, with a registry that refuses connections:
#    setup fails, names the package and npm's reason, and leaves no scratch folder and no
#    half-made destination;
# 3. the README's two commands, scripts/run and scripts/test, in a copy of the tree whose
#    build tools only say they ran: both reach the build and start what they start, and
#    never call sudo.
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir "$tmp/bin"
printf '#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexec /usr/bin/id "$@"\n' >"$tmp/bin/id"
printf '#!/bin/sh\necho "$@" >>"%s/sudo-called"\nexit 1\n' "$tmp" >"$tmp/bin/sudo"
chmod +x "$tmp/bin/id" "$tmp/bin/sudo"
export PATH="$tmp/bin:$PATH"

out=$(bash "$src/scripts/setup" 2>&1) || fail "setup failed with everything present: $out"
[ -z "$out" ] || fail "setup said something with everything present: $out"
[ ! -e "$tmp/sudo-called" ] || fail "setup called sudo with everything present: $(cat "$tmp/sudo-called")"

mkdir -p "$tmp/tree/scripts" "$tmp/scratch"
cp "$src/scripts/setup" "$tmp/tree/scripts/"
status=0
out=$(TMPDIR="$tmp/scratch" npm_config_registry=http://127.0.0.1:9/ npm_config_fetch_retries=0 \
      npm_config_cache="$tmp/npm-cache" bash "$tmp/tree/scripts/setup" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "setup succeeded without its registry: $out"
grep -q '^setup: npm could not fetch sherpa-onnx-linux-x64@1.13.8:' <<<"$out" || fail "no package named: $out"
grep -q 'ECONNREFUSED' <<<"$out" || fail "no reason given: $out"
[ -z "$(ls -A "$tmp/scratch")" ] || fail "scratch left: $(ls -A "$tmp/scratch")"
[ ! -e "$tmp/tree/third_party/sherpa-onnx" ] || fail "a half-made destination was left"
[ ! -e "$tmp/sudo-called" ] || fail "setup called sudo: $(cat "$tmp/sudo-called")"
mkdir -p "$tmp/both/scripts" "$tmp/tools"
cp "$src/scripts/setup" "$src/scripts/run" "$src/scripts/test" "$src/scripts/suite-env.sh" "$tmp/both/scripts/"
ln -s "$src/third_party" "$tmp/both/third_party"
for tool in python3 dbus-run-session; do
  printf '#!/bin/sh\necho "%s ran"\n' "$tool" >"$tmp/tools/$tool"
done
# The build leaves a program that only says it started.
printf '#!/bin/sh\nmkdir -p build-release/src\nprintf "#!/bin/sh\\necho dumvel started\\n" >build-release/src/dumvel\nchmod +x build-release/src/dumvel\n' >"$tmp/tools/cmake"
chmod +x "$tmp/tools/"*
out=$(cd "$tmp/both" && PATH="$tmp/tools:$PATH" bash scripts/run 2>&1) || fail "scripts/run failed: $out"
grep -qx 'dumvel started' <<<"$out" || fail "scripts/run started nothing: $out"
out=$(cd "$tmp/both" && PATH="$tmp/tools:$PATH" bash scripts/test 2>&1) || fail "scripts/test failed: $out"
grep -qx 'dbus-run-session ran' <<<"$out" || fail "scripts/test ran no suite: $out"
[ ! -e "$tmp/sudo-called" ] || fail "the commands called sudo: $(cat "$tmp/sudo-called")"
echo "ok"
