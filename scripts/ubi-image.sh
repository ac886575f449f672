# shellcheck shell=bash
# UBI images made as a vendor's build makes them: a root filesystem tree
# made into a UBIFS by mkfs.ubifs and wrapped by ubinize, both from Debian's
# mtd-utils (nothing else of it is run). Sourced; ubi_image fails with a
# message when the tools are missing.

# ubi_image OUT TREE PEB SUBPAGE MAX_LEBS: TREE as a UBI image of one
# autoresized volume "rootfs" (image sequence number 7) for erase blocks of
# PEB bytes made of 2048-byte pages with that sub-page size; its UBIFS may
# grow to MAX_LEBS erase blocks.
ubi_image() {
    local out=$1 tree=$2 peb=$3 subpage=$4 lebs=$5 tool vid data
    # The tools live in sbin, which a user's PATH may lack.
    local PATH=$PATH:/usr/sbin:/sbin
    for tool in mkfs.ubifs ubinize; do
        command -v $tool >/dev/null || { echo "$tool not found: install Debian's mtd-utils" >&2; return 1; }
    done
    vid=$(((64 + subpage - 1) / subpage * subpage))
    data=$(((vid + 64 + 2047) / 2048 * 2048))
    mkfs.ubifs -r "$tree" -m 2048 -e $((peb - data)) -c "$lebs" -x zstd -o "$out.ubifs" || return 1
    printf '[rootfs]\nmode=ubi\nimage=%s\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_flags=autoresize\n' \
        "$out.ubifs" >"$out.ini"
    ubinize -o "$out" -p "$peb" -m 2048 -s "$subpage" -Q 7 "$out.ini" >/dev/null || return 1
    rm "$out.ubifs" "$out.ini"
}

# empty_pages FILE: how many of its 2048-byte pages are all 0xFF.
empty_pages() {
    # grep -c prints 0 but fails when no line matches.
    od -An -v -w2048 -tx8 "$1" | grep -c '^[f ]*$' || true
}
