#!/bin/sh
# installed-pages.sh CMAKE BUILD_DIR PAGES_DIR MANDIR SECTION/PAGE...
#
# Installs BUILD_DIR with prefix /usr below a temporary DESTDIR and checks
# that each SECTION/PAGE arrived in /usr/MANDIR as the copy in PAGES_DIR.
set -eu
cmake=$1 build=$2 pages=$3 mandir=$4
shift 4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! DESTDIR=$tmp "$cmake" --install "$build" --prefix /usr >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2
    echo "cmake --install failed" >&2
    exit 1
fi
fail=0
for page in "$@"; do
    if ! cmp -s "$pages/${page#*/}" "$tmp/usr/$mandir/$page"; then
        echo "/usr/$mandir/$page is not installed as $pages/${page#*/}" >&2
        fail=1
    fi
done
exit $fail
