#!/bin/sh
# Fails when a program needs a shared library other than the C library and
# the dynamic loader, or one of the extra names given.
# usage: needed-libraries.sh <readelf> <program> [library ...]
set -u
readelf=$1
program=$2
shift 2

dynamic=$("$readelf" -d "$program") || { echo "cannot read $program"; exit 1; }
needed=$(printf '%s\n' "$dynamic" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
status=0
for library in $needed; do
    case $library in
        libc.so.6 | ld-linux-armhf.so.3 | ld-linux-x86-64.so.2) continue ;;
    esac
    allowed=no
    for extra in "$@"; do
        [ "$library" = "$extra" ] && allowed=yes
    done
    if [ $allowed = no ]; then
        echo "$program needs $library"
        status=1
    fi
done
[ $status -eq 0 ] && echo "$program needs:" $needed
exit $status
