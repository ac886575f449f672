# Installs the Debian packages the build and the tests need, when missing.
# Sourced by the other scripts; needs root (or sudo) only when something is missing.
fwtools_need_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

fwtools_build_packages() {
    fwtools_need_packages cmake ninja-build g++ libgtest-dev libgmock-dev libsodium-dev \
        libbenchmark-dev zlib1g-dev
}

# The camera's build: Debian's cross compiler for 32-bit ARM (hard float),
# qemu-arm-static to run its tests, readelf for its programs' dependencies,
# and libsodium's armhf static library (Multi-Arch: same, beside the host's).
fwtools_armhf_packages() {
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        local sudo=
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo dpkg --add-architecture armhf
    fi
    fwtools_need_packages g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static \
        libsodium-dev:armhf
}

# The real-kernel VM suite: QEMU, a Debian kernel with its modules, busybox
# for the guest, cpio for its initramfs.
fwtools_vm_packages() {
    fwtools_need_packages qemu-system-x86 linux-image-amd64 busybox-static cpio
}
