#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds if needed, and runs build/ogvmill with the given arguments.
# Without arguments, converts a built-in test pattern with a tone into demo.ogv.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

"$here/scripts/install-deps"
cmake -S "$here" -B "$here/build" >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target ogvmill >/dev/null

if [ $# -eq 0 ]; then
  "$here/build/ogvmill" -f lavfi -o demo.ogv \
    'testsrc2=size=640x360:rate=25:duration=10[out0];sine=frequency=440:duration=10[out1]'
  echo "Wrote $(pwd)/demo.ogv"
  exit 0
fi
exec "$here/build/ogvmill" "$@"
