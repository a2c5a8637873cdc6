#!/bin/sh
# cmake --install puts the program, its compressed manual page and the
# examples in place, and the installed examples convert from a copy as their
# README says; cpack makes a .deb of them with the files Debian asks for, and
# a machine without GoogleTest still configures the program (without the
# tests).
# Arguments: the source tree and the build tree.
set -eu
src=$1
build=$2
tmp=$(mktemp -d /tmp/trov_install_XXXXXX)
trap 'rm -rf "$tmp"' EXIT

cmake --install "$build" --prefix "$tmp/usr" >/dev/null
test -x "$tmp/usr/bin/trov_filter"
doc=$tmp/usr/share/doc/trov-filter
gzip -t "$tmp/usr/share/man/man1/trov_filter.1.gz"
gzip -t "$doc/changelog.gz"
test -s "$doc/copyright"
test -s "$doc/examples/README"
"$tmp/usr/bin/trov_filter" --version | grep -q '^trov_filter '

# Every installed example converts, from a copy, into a consistent folder.
mkdir "$tmp/run"
cp -r "$doc/examples" "$tmp/run/"
for params in "$tmp"/run/examples/*/params.txt; do
    out_dir=$(sed -n 's/^out_dir *= *//p' "$params")
    out_prefix=$(sed -n 's/^out_prefix *= *//p' "$params")
    (cd "$tmp/run" && "$tmp/usr/bin/trov_filter" "examples/${params#"$tmp/run/examples/"}" 2>"$tmp/run.txt") ||
        { cat "$tmp/run.txt"; echo "installed example $params failed"; exit 1; }
    (cd "$tmp/run" && "$tmp/usr/bin/trov_filter" --check "$out_dir" "$out_prefix" >/dev/null) ||
        { echo "installed example $params: --check $out_dir $out_prefix failed"; exit 1; }
done

if command -v dpkg-deb >/dev/null 2>&1; then
    # Packaged from the tree installed above: cpack's own install would first
    # rebuild the build tree, under the feet of the tests running beside.
    (cd "$tmp" && cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" -D CPACK_INSTALL_CMAKE_PROJECTS= \
        -D "CPACK_INSTALLED_DIRECTORIES=$tmp/usr;/usr" >/dev/null)
    deb=$(ls "$tmp"/pkg/*.deb)
    dpkg-deb -c "$deb" >"$tmp/contents.txt"
    for file in usr/bin/trov_filter usr/share/man/man1/trov_filter.1.gz usr/share/doc/trov-filter/copyright \
                usr/share/doc/trov-filter/changelog.gz usr/share/doc/trov-filter/examples/README; do
        grep -q "\./$file\$" "$tmp/contents.txt" || { echo "the .deb lacks /$file"; exit 1; }
    done
    test "$(dpkg-deb -f "$deb" Package)" = trov-filter
    # The program opens the netCDF library at run time, where dpkg-shlibdeps
    # does not see it: the package names it itself.
    dpkg-deb -f "$deb" Depends | grep -q 'libnetcdf' ||
        { echo "the .deb does not depend on the netCDF library: $(dpkg-deb -f "$deb" Depends)"; exit 1; }
    # The changelog's latest entry is the version packaged.
    if command -v dpkg-parsechangelog >/dev/null 2>&1; then
        logged=$(dpkg-parsechangelog -l "$src/doc/changelog" -S Version)
        test "$logged" = "$(dpkg-deb -f "$deb" Version)" ||
            { echo "doc/changelog's latest version $logged is not the package's $(dpkg-deb -f "$deb" Version)"; exit 1; }
    fi
else
    echo "dpkg-deb not found: the .deb is not checked"
fi

# Without GoogleTest the program configures and no test is set up.
cmake -S "$src" -B "$tmp/nogtest" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.txt"
grep -q 'GoogleTest not found: the tests are not built' "$tmp/configure.txt"
test ! -e "$tmp/nogtest/tests"
echo "install, package and configuration without GoogleTest: ok"
