# shellcheck shell=bash
# The components of a realistic release, as a vendor's build makes them,
# for the benchmarks. Sourced; needs scripts/ubi-image.sh.

# release_kernel OUT BYTES BLOCK: a kernel of 15/16 of BYTES and 333 random
# bytes, filled with 0xFF to a whole erase block of BLOCK bytes.
release_kernel() {
    local out=$1 kernel=$(($2 / 16 * 15 + 333)) block=$3
    {
        head -c "$kernel" /dev/urandom
        head -c $(((block - kernel % block) % block)) /dev/zero | tr '\0' '\377'
    } >"$out"
}

# release_root OUT PEB SUBPAGE MAX_LEBS APP_BYTES [LIBRARY]...: a UBI image
# (ubi_image) of a small root tree: busybox, the host's LIBRARYs (standing
# for the camera's), a program of APP_BYTES random bytes, an eighth of that
# in zeros, and text.
release_root() {
    local out=$1 peb=$2 subpage=$3 lebs=$4 app=$5 tree lib
    shift 5
    tree=$(mktemp -d "${TMPDIR:-/tmp}/release-root.XXXXXX")
    mkdir -p "$tree/bin" "$tree/etc" "$tree/lib" "$tree/usr/bin" "$tree/usr/share"
    cp /bin/busybox "$tree/bin/busybox"
    for lib in "$@"; do cp "$(realpath "$(g++ -print-file-name="$lib")")" "$tree/lib/$lib"; done
    head -c "$app" /dev/urandom >"$tree/usr/bin/app"
    head -c $((app / 8)) /dev/zero >"$tree/usr/share/zeros"
    seq 1 20000 >"$tree/etc/numbers"
    printf 'Camera root filesystem\nmade for the benchmark\n' >"$tree/etc/issue"
    ubi_image "$out" "$tree" "$peb" "$subpage" "$lebs" || { rm -r "$tree"; return 1; }
    rm -r "$tree"
}

# release_pages FILE: its size in 2048-byte pages and how many are empty.
release_pages() {
    echo "$(($(stat -c %s "$1") / 2048)) pages, $(empty_pages "$1") of them empty (0xFF)"
}
