#!/bin/sh
# Configures a build of appwatch against an installed libtkstd, builds it
# and checks that the program holds that library, needs only libc and is
# hardened.
# usage: camera-tkstd.sh <readelf> <build dir> <cmake configure arguments...>
set -eu
readelf=$1
build=$2
shift 2
here=$(dirname "$0")

rm -rf "$build"
cmake "$@" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target appwatch
grep -q camera-tkstd "$build/appwatch/appwatch" || { echo "appwatch does not hold the installed libtkstd"; exit 1; }
sh "$here/needed-libraries.sh" "$readelf" "$build/appwatch/appwatch"
# A Release build: hardened and fortified as every other.
sh "$here/hardening.sh" "$readelf" "$build/appwatch/appwatch" yes dynamic
