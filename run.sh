#!/usr/bin/env bash
# ./run.sh <verb> ...: installs what is missing, builds varn (RelWithDebInfo, incremental, in
# build/), then runs it with these arguments in the caller's directory. stdin, stdout, stderr and
# the exit status are varn's own; when there is something to build, one line on stderr says so,
# and the build's own output appears only when it fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/bootstrap"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if [ ! -f "$here/build/build.ninja" ]; then
  echo "run.sh: building varn in $here/build (the first build takes several minutes)" >&2
  cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 \
    || { cat "$log" >&2; exit 1; }
elif [[ "$(ninja -C "$here/build" -n varn 2>/dev/null || true)" != *"no work to do"* ]]; then
  echo "run.sh: building varn in $here/build" >&2
fi
cmake --build "$here/build" --target varn >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
rm -f "$log"
trap - EXIT
exec "$here/build/varn" "$@"
