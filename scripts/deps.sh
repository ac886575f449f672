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
    fwtools_need_packages cmake ninja-build g++ libgtest-dev libgmock-dev
}

# The real-kernel VM suite: QEMU, a Debian kernel with its modules, busybox
# for the guest, cpio for its initramfs.
fwtools_vm_packages() {
    fwtools_need_packages qemu-system-x86 linux-image-amd64 busybox-static cpio
}

# The libFuzzer targets: clang with its sanitizer and libFuzzer runtimes.
fwtools_fuzz_packages() {
    fwtools_need_packages clang libclang-rt-14-dev
}
