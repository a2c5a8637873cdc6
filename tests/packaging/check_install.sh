#!/bin/sh
# cmake --install puts the program and its manual page in place, cpack makes
# a .deb of them, and a machine without GoogleTest still configures the
# program (without the tests).
# Arguments: the source tree and the build tree.
set -eu
src=$1
build=$2
tmp=$(mktemp -d /tmp/trov_install_XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
test -x "$tmp/usr/bin/trov_filter"
test -s "$tmp/usr/share/man/man1/trov_filter.1"
test -s "$tmp/usr/share/doc/trov_filter/examples/ucd_ascii/params.txt"
"$tmp/usr/bin/trov_filter" --version | grep -q '^trov_filter '

if command -v dpkg-deb >/dev/null 2>&1; then
    # Packaged from the tree installed above: cpack's own install would first
    # rebuild the build tree, under the feet of the tests running beside.
    (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" -D CPACK_INSTALL_CMAKE_PROJECTS= \
        -D "CPACK_INSTALLED_DIRECTORIES=$tmp/usr;/usr" >/dev/null)
    deb=$(ls "$tmp"/pkg/*.deb)
    dpkg-deb -c "$deb" >"$tmp/contents.txt"
    grep -q '\./usr/bin/trov_filter$' "$tmp/contents.txt"
    grep -q '\./usr/share/man/man1/trov_filter\.1$' "$tmp/contents.txt"
    test "$(dpkg-deb -f "$deb" Package)" = trov-filter
else
    echo "dpkg-deb not found: the .deb is not checked"
fi

# Without GoogleTest the program configures and no test is set up.
cmake -S "$src" -B "$tmp/nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.txt"
grep -q 'GoogleTest not found: the tests are not built' "$tmp/configure.txt"
test ! -e "$tmp/nogtest/tests"
echo "install, package and configuration without GoogleTest: ok"
