# Installs the Debian packages the build and the tests need, when missing.
# Sourced by the other scripts; needs root (or sudo) only when something is missing.
fwtools_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

fwtools_need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    fwtools_sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive fwtools_sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# mandoc and groff check the manual pages; python3 (a local release
# server) and curl serve the fleet agent's test; mtd-utils gives
# mkfs.ubifs and ubinize, which make the tests' UBI images (nothing else of
# it is run).
fwtools_build_packages() {
    fwtools_need_packages cmake ninja-build g++ libgtest-dev libgmock-dev libsodium-dev \
        libbenchmark-dev zlib1g-dev strace mandoc groff-base python3 curl mtd-utils
}

# The camera's build: Debian's cross compiler for 32-bit ARM (hard float),
# qemu-arm-static to run its tests, readelf for its programs' dependencies,
# and libsodium's armhf static library, unpacked into the cache the armhf
# presets name. Installing it through multiarch would bring the host an
# armhf libc that the emulated programs then mix with the cross compiler's.
fwtools_armhf_packages() {
    fwtools_need_packages g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static
    local cache=$HOME/.cache/camera-fwtools dir
    dir=$(fwtools_armhf_unpacked "$cache/armhf-packages" libsodium-dev) || return 1
    ln -sfn "$dir" "$cache/sodium-armhf"
}

# The CRC benchmark for the camera's CPU, run under qemu-arm: Google
# Benchmark (a shared library only) and zlib of armhf, unpacked and merged
# into one tree that the armhf-bench preset names.
fwtools_armhf_bench_packages() {
    fwtools_armhf_packages
    local cache=$HOME/.cache/camera-fwtools tree p dir
    tree=$cache/bench-armhf
    [ -d "$tree/usr" ] && return 0
    rm -rf "$tree.new"
    mkdir -p "$tree.new"
    for p in libbenchmark-dev libbenchmark1debian zlib1g-dev; do
        dir=$(fwtools_armhf_unpacked "$cache/armhf-packages" $p) || return 1
        cp -a "$dir/." "$tree.new/"
    done
    mv "$tree.new" "$tree"
}

# The real-kernel VM suite: QEMU, a Debian kernel with its modules, busybox
# for the guest, cpio for its initramfs, mtd-utils for the UBI images the
# host makes.
fwtools_vm_packages() {
    fwtools_need_packages qemu-system-x86 linux-image-amd64 busybox-static cpio mtd-utils
}

# The ARM VM suite: QEMU for ARM, cpio (depmod from kmod) and mtd-utils on
# the host.
# The guest's kernel, modules and busybox are armhf packages that are only
# downloaded and unpacked (fwtools_armhf_unpacked); nothing of another
# architecture gets installed on the host.
fwtools_vm_arm_packages() {
    fwtools_need_packages qemu-system-arm cpio kmod mtd-utils
}

# fwtools_armhf_unpacked CACHE PACKAGE: unpacks the candidate version of the
# armhf PACKAGE into CACHE/PACKAGE_VERSION, once, and prints that directory;
# older versions there are removed. linux-image-armmp only depends on the
# current kernel package, which is taken instead. A kernel gets the
# modules.dep that its install would have made.
fwtools_armhf_unpacked() {
    local cache=$1 package=$2 version dir tmp kver
    if ! apt-cache show "$package:armhf" >/dev/null 2>&1; then
        echo "Adding the armhf package lists" >&2
        dpkg --print-foreign-architectures | grep -qx armhf || fwtools_sudo dpkg --add-architecture armhf
        fwtools_sudo apt-get update -qq >&2
    fi
    if [ "$package" = linux-image-armmp ]; then
        package=$(apt-cache show --no-all-versions "$package:armhf" | sed -n 's/^Depends: \([^ ,:]*\).*/\1/p')
    fi
    version=$(apt-cache show --no-all-versions "$package:armhf" 2>/dev/null | sed -n 's/^Version: //p')
    if [ -z "$version" ]; then
        echo "no armhf package $package" >&2
        return 1
    fi
    dir=$cache/${package}_${version//:/%3a}
    if [ ! -d "$dir" ]; then
        echo "Downloading $package:armhf $version" >&2
        mkdir -p "$cache"
        tmp=$(mktemp -d "$cache/.unpack.XXXXXX")
        if ! (cd "$tmp" && apt-get download -qq "$package:armhf=$version" >&2) ||
            ! dpkg-deb -x "$tmp"/*.deb "$tmp/root"; then
            rm -rf "$tmp"
            return 1
        fi
        for kver in "$tmp"/root/lib/modules/*/; do
            [ -d "$kver" ] || continue
            kver=${kver%/}
            PATH=$PATH:/usr/sbin:/sbin depmod -b "$tmp/root" "${kver##*/}"
        done
        rm -rf "$cache/${package}_"*
        mv "$tmp/root" "$dir"
        rm -rf "$tmp"
    fi
    echo "$dir"
}

# The libFuzzer targets: clang with its sanitizer and libFuzzer runtimes.
fwtools_fuzz_packages() {
    fwtools_need_packages clang libclang-rt-14-dev
}
