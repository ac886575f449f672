# Helpers for the scenarios' host preparation (scenarios/<name>.host.sh),
# which run in the scenario's data directory with MKUPFW set.
set -euo pipefail
# ubi_image, empty_pages
. "$VM_TESTS/../../scripts/ubi-image.sh"

random_file() { # name bytes
    head -c "$2" /dev/urandom >"$1"
}

# What an image entry carries for a component file: mkupfw fills each
# component with 0xFF to a whole 2048 bytes.
padded_copy() { # source destination
    local size pad
    size=$(stat -c %s "$1")
    pad=$(((2048 - size % 2048) % 2048))
    { cat "$1"; head -c "$pad" /dev/zero | tr '\0' '\377'; } >"$2"
}

zero_file() { # name bytes
    head -c "$2" /dev/zero >"$1"
}

# upgrade_image OUT VERSION KER FS [TOOL]: an image that this VM unit
# accepts (platform 0 as no fs record exists yet, b = 7 and d >= 63 as the
# unit has no dm2016 EEPROM) with a kernel, a root filesystem and a tool file.
upgrade_image() {
    local out=$1 version=$2 ker=$3 fs=$4 tool=${5:-}
    local args=(-o "$out" --ker "$ker" --fs "$fs" --version-ker "$version" --version-fs "$version" --date 2026-12-15)
    [ -n "$tool" ] && args+=(--tool "$tool" --version-tool "$version")
    "$MKUPFW" "${args[@]}"
}

# The id of the key that signed IMAGE, as mkupfw --verify names it.
signing_key_id() { # image public-key
    "$MKUPFW" --verify "$1" --key "$2" | sed -n 's/^key id  = //p'
}
