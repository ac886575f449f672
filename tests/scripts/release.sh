# Sourced by the script tests: a release for the simulated camera, packed
# with mkupfw into $2 with kernel and root filesystem version $3; the root
# filesystem is a tar archive whose /etc/upfw/min-version is $4.
make_release() { # mkupfw image version floor
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/release.XXXXXX")
    mkdir -p "$dir/root/etc/upfw"
    printf '%s\n' "$4" >"$dir/root/etc/upfw/min-version"
    head -c 200000 /dev/urandom >"$dir/root/payload"
    head -c 150000 /dev/urandom >"$dir/kernel.bin"
    tar -cf "$dir/rootfs.tar" -C "$dir/root" --owner=0 --group=0 .
    "$1" -o "$2" --date 2021-09-27 --ai 0x21 \
        --ker "$dir/kernel.bin" --version-ker "$3" --fs "$dir/rootfs.tar" --version-fs "$3" >/dev/null
    local status=$?
    rm -rf "$dir"
    return $status
}

failures=0
check() { # description expected actual
    if [ "$2" = "$3" ]; then
        printf 'ok: %s\n' "$1"
    else
        printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# One key of update --status's JSON object whose value holds no comma
# (a number, null, a string).
status_key() { # json key
    printf '%s' "$1" | sed -n "s/.*\"$2\":\([^,}]*\).*/\1/p"
}
