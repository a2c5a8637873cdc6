#!/bin/sh
# Each generator's --help succeeds and says that it writes params.txt; the
# log and error files of runs in the clone, and the README's VTK view folder,
# are ignored by git.
# Arguments: the source tree, then the generators.
set -eu
src=$1
shift
for gen in "$@"; do
    "$gen" --help >/tmp/trov_gen_help.$$ || { echo "$gen --help failed"; exit 1; }
    grep -q 'params\.txt' /tmp/trov_gen_help.$$ || { echo "$gen --help names no params.txt"; exit 1; }
done
rm -f /tmp/trov_gen_help.$$
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$src" check-ignore -q trov_filter.log.0000
    git -C "$src" check-ignore -q trov_filter.err.0000
    git -C "$src" check-ignore -q view/cube.vtm
    git -C "$src" check-ignore -q view/cube/cube_0000001.vtu
fi
echo "generators' help and ignored logs: ok"
