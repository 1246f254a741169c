#!/bin/sh
# Builds the node agent as one fully static executable, so that it runs on
# a node without any shared library of ours or of its distribution.
#
#   cmd/tarvik-agent/build.sh <output path>
#
# The target comes from the environment, in the words the deployment uses:
# GOOS (operating system) and GOARCH (architecture), each defaulting to
# this machine's. CGO_ENABLED=0, which the deployment also sets, asks for a
# build that needs no C library on the node; a static link is exactly that,
# so it changes nothing here. Only linux/amd64 on an x86_64 Linux machine
# can be built; any other target fails with a message naming it.
#
# The executable is the CMake target tarvik-agent-static, made of the same
# sources as the build's tarvik-agent (cmd/tarvik-agent/CMakeLists.txt), so
# this script names no source itself. It is built (or found up to date) in
# TARVIK_BUILD_DIR, else in the tree's configured build/, else in
# build-agent/, configured here for the purpose.
set -eu

if [ "$#" -ne 1 ] || [ -z "$1" ]; then
  echo "usage: build.sh <output path>" >&2
  exit 2
fi
out=$1

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

host_os=$(uname -s | tr 'A-Z' 'a-z')
case "$(uname -m)" in
  x86_64 | amd64) host_arch=amd64 ;;
  aarch64 | arm64) host_arch=arm64 ;;
  *) host_arch=$(uname -m) ;;
esac
target_os=${GOOS:-$host_os}
target_arch=${GOARCH:-$host_arch}

if [ "$target_os" != linux ] || [ "$target_arch" != amd64 ] ||
   [ "$host_os" != linux ] || [ "$host_arch" != amd64 ]; then
  echo "build.sh: cannot build tarvik-agent for $target_os/$target_arch on this $host_os/$host_arch machine (only linux/amd64 on linux/amd64)" >&2
  exit 1
fi

if ! command -v cmake >/dev/null 2>&1; then
  echo "build.sh: cmake not found" >&2
  exit 1
fi
if [ -n "${TARVIK_BUILD_DIR:-}" ]; then
  build=$TARVIK_BUILD_DIR
elif [ -f "$root/build/CMakeCache.txt" ]; then
  build=$root/build
else
  build=$root/build-agent
fi

# The traps come before anything is made, and the directory's name is known
# before it exists (mkdir fails on a name taken), so a stop at any moment
# leaves nothing behind. A stop ends the script at once, with the signal's
# own status: the steps after it would only fail on what it removed. While
# it cleans up, every further stop is ignored, by the shell and by the rm it
# runs (an ignored signal stays ignored across exec): a closing terminal
# sends its hang-up twice, and Ctrl-\ is a stop like Ctrl-C.
work=
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT
stopped() {
  trap '' HUP INT QUIT TERM
  trap - EXIT
  if [ -n "$work" ]; then rm -rf "$work"; fi
  echo "build.sh: stopped by SIG$1; nothing was built" >&2
  # The shell ends by the signal itself; a QUIT would leave a core of it.
  ulimit -c 0 2>/dev/null || :
  trap - "$1"
  kill -s "$1" $$
  exit 1
}
trap 'stopped HUP' HUP
trap 'stopped INT' INT
trap 'stopped QUIT' QUIT
trap 'stopped TERM' TERM
work=$(mktemp -u "${TMPDIR:-/tmp}/tarvik-agent-static-XXXXXX")
mkdir -m 0700 "$work"
# The compiler's own temporary files go there too, so a compiler that a stop
# ends before it removes them (GCC keeps its cc*.s on a QUIT) leaves none.
TMPDIR=$work
export TMPDIR

if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=
  if command -v ninja >/dev/null 2>&1; then generator="-G Ninja"; fi
  # shellcheck disable=SC2086
  if ! cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release -DTARVIK_BENCH=OFF \
    >"$work/log" 2>&1; then
    echo "build.sh: configuring $build failed:" >&2
    cat "$work/log" >&2
    exit 1
  fi
fi
# One build at a time in a build directory.
set -- cmake --build "$build" --target tarvik-agent-static
if command -v flock >/dev/null 2>&1; then
  set -- flock "$build/.tarvik-agent-static.lock" "$@"
fi
if ! "$@" >"$work/log" 2>&1; then
  echo "build.sh: building tarvik-agent-static in $build failed:" >&2
  cat "$work/log" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
cp "$build/cmd/tarvik/tarvik-agent" "$work/tarvik-agent"
chmod 0755 "$work/tarvik-agent"
mv -f "$work/tarvik-agent" "$out"
