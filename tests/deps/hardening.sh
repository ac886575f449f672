#!/bin/sh
# Fails when a program lacks the hardening every build gives it: a stack
# protector, position independence (but for a static program of a
# toolchain without static-pie), read-only relocations bound at start and,
# in optimised builds, the C library's checked calls; or when it is not
# linked as the build says. Prints the highest C-library symbol version a
# dynamic program needs: a camera whose C library is older cannot run it.
# usage: hardening.sh <readelf> <program> <fortified: yes|no> <linked: dynamic|static-pie|static>
set -u
readelf=$1
program=$2
fortified=$3
linked=$4

header=$("$readelf" -h "$program") || { echo "cannot read $program"; exit 1; }
segments=$("$readelf" -lW "$program")
dynamic=$("$readelf" -dW "$program")
symbols=$("$readelf" -sW "$program")
status=0
fail() {
    echo "$program: $1"
    status=1
}

type=$(printf '%s\n' "$header" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
if [ "$linked" != static ]; then
    [ "$type" = DYN ] || fail "not position-independent (type $type)"
fi
interpreter=no
printf '%s\n' "$segments" | grep -q ' INTERP ' && interpreter=yes
if [ "$linked" = dynamic ]; then
    [ $interpreter = yes ] || fail "not a dynamic program"
else
    [ $interpreter = no ] || fail "not static: it names a dynamic loader"
    printf '%s\n' "$dynamic" | grep -q '(NEEDED)' && fail "not static: it needs shared libraries"
fi
printf '%s\n' "$segments" | grep -q 'GNU_RELRO' || fail "no read-only relocations (RELRO)"
if printf '%s\n' "$dynamic" | grep -q 'Dynamic section'; then
    printf '%s\n' "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
        fail "relocations not bound at start (BIND_NOW)"
fi
printf '%s\n' "$symbols" | grep -Eq ' __stack_chk_fail(@|$)' || fail "no stack protector"
if [ "$fortified" = yes ]; then
    printf '%s\n' "$symbols" | grep -E ' __[a-z0-9_]+_chk(@|$)' | grep -vq '__stack_chk' ||
        fail "no checked C library calls (_FORTIFY_SOURCE)"
fi

needed=$("$readelf" -VW "$program" | sed -n 's/.*Name: \(GLIBC_[0-9.]*\).*/\1/p' | sort -u -V | tail -n 1)
if [ -n "$needed" ]; then
    echo "$program needs the C library's $needed or newer"
elif printf '%s\n' "$dynamic" | grep -q '(NEEDED)'; then
    echo "$program needs no versioned C-library symbol"
else
    echo "$program is static: it needs no C library on the camera"
fi
[ $status -eq 0 ] && echo "$program: hardened ($linked, $type, fortified: $fortified)"
exit $status
