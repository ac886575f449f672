# Sourced by scripts that set up a simulated camera in directory $unit
# (the SIM_ROOT layout of update-sim).

# An erased raw NAND device with 2048-byte pages and 64-byte spare areas,
# listed in /proc/mtd.
sim_nand() { # node name size erasesize
    head -c "$3" /dev/zero | tr '\0' '\377' >"$unit/dev/$1"
    printf 'type=nand\nwritesize=2048\noobsize=64\nerasesize=%d\n' "$4" >"$unit/dev/$1.geometry"
    printf '%s: %08x %08x "%s"\n' "$1" "$3" "$4" "$2" >>"$unit/proc/mtd"
}

# A firmware record as the boot environment holds it.
sim_record() { # partition version size date
    printf '%s=name:%s\tver:0x%08x\tsize:%u\tdate:0x%08x ' "$1" "$1" "$2" "$3" "$4"
}

# Both copies of the boot environment in mtd1 and mtd2, holding the given
# variables. A copy is a CRC-32 of the data area (gzip's trailer carries the
# same CRC), a flag byte and the data area; copy 0 (counter 1) is the
# current one.
sim_env() { # variable=value...
    {
        printf '%s\0' "$@"
        printf '\0'
    } >"$unit/env.data"
    truncate -s 262139 "$unit/env.data"
    for copy in 1:1 2:0; do
        {
            gzip -c "$unit/env.data" | tail -c 8 | head -c 4
            printf "\\$(printf %03o "${copy#*:}")"
            cat "$unit/env.data"
        } | dd of="$unit/dev/mtd${copy%:*}" conv=notrunc status=none
    done
    rm "$unit/env.data"
}
