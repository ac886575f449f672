#!/usr/bin/env bash
# The simulated camera (the SIM_ROOT layout of update-sim) as a command:
# make one, restart it as its boot loader would, cut its power in a run.
# Sourced, it only defines the functions that lay a camera out in $unit.

sim_camera_usage="Usage: sim-camera.sh COMMAND DIR ...
A simulated camera in directory DIR, for update-sim and appwatch-sim
(SIM_ROOT=DIR).

  create DIR [--bootlimit N] [--root TREE]
        make a camera running bank 1 (ker1 + fs1), as the demo does; DIR
        must not exist or be empty. --bootlimit N: its boot loader counts
        trial boots and falls back after N (default: no trial boots).
        --root TREE: the files of bank 1's root filesystem (its
        /etc/upfw: trusted keys, version floor); default none.
  restart DIR
        the boot loader's part of a restart: take the valid environment
        copy, count a trial start (bootcount, while upgrade_available is
        not 0), run altbootcmd once bootcount exceeds bootlimit, else
        bootcmd; write /proc/cmdline with the boot arguments and take
        /etc/upfw from the started bank's root filesystem. What runs in
        memory is gone: /run, /dev/shm, processes.
  cut DIR K -- COMMAND [ARG]...
        run COMMAND on the camera with a power cut just before its K-th
        flash erase or write (K from 1); exits with COMMAND's status (137
        after the cut). Follow it with restart.
  --help
        this text.

A root filesystem is a tar archive at the start of its partition; a bank
whose partition holds none has no /etc/upfw."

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

# One copy of the boot environment: a CRC-32 of the data area (gzip's
# trailer carries the same CRC), the flag byte and the data area, holding
# the given variables.
sim_env_copy() { # device flag variable=value...
    local dev=$1 flag=$2 data
    shift 2
    data=$(mktemp "${TMPDIR:-/tmp}/sim-env.XXXXXX")
    {
        printf '%s\0' "$@"
        printf '\0'
    } >"$data"
    truncate -s 262139 "$data"
    {
        gzip -c "$data" | tail -c 8 | head -c 4
        printf "\\$(printf %03o "$flag")"
        cat "$data"
    } | dd of="$unit/dev/$dev" conv=notrunc status=none
    rm "$data"
}

# Both copies in mtd1 and mtd2; copy 0 (counter 1) is the current one.
sim_env() { # variable=value...
    sim_env_copy mtd1 1 "$@"
    sim_env_copy mtd2 0 "$@"
}

# Whether copy $1 (mtd1 or mtd2) passes its CRC check.
sim_env_copy_good() {
    local dev=$unit/dev/$1
    [ "$(head -c 4 "$dev" | od -An -tx1)" = "$(tail -c +6 "$dev" | head -c 262139 | gzip -c | tail -c 8 |
        head -c 4 | od -An -tx1)" ]
}

sim_env_flag() {
    od -An -tu1 -j4 -N1 "$unit/dev/$1" | tr -d ' '
}

# Loads the valid copy as the boot loader does (both good: the newer by
# the NAND counter, which wraps from 255 to 0) into sim_vars, and its
# device and flag into sim_env_dev and sim_env_counter. 1 when neither
# copy is valid.
sim_env_load() {
    local good1=0 good2=0 f1 f2
    sim_env_copy_good mtd1 && good1=1
    sim_env_copy_good mtd2 && good2=1
    f1=$(sim_env_flag mtd1) f2=$(sim_env_flag mtd2)
    if [ $good1 = 1 ] && [ $good2 = 1 ]; then
        if { [ "$f1" = 255 ] && [ "$f2" = 0 ]; } || { [ "$f2" -gt "$f1" ] && ! { [ "$f2" = 255 ] && [ "$f1" = 0 ]; }; }; then
            sim_env_dev=mtd2
        else
            sim_env_dev=mtd1
        fi
    elif [ $good1 = 1 ]; then
        sim_env_dev=mtd1
    elif [ $good2 = 1 ]; then
        sim_env_dev=mtd2
    else
        return 1
    fi
    sim_env_counter=$(sim_env_flag $sim_env_dev)
    mapfile -d '' -t sim_vars < <(tail -c +6 "$unit/dev/$sim_env_dev" | head -c 262139 | sed -z '/^$/,$d')
}

sim_env_get() { # name
    local v
    for v in "${sim_vars[@]}"; do
        [ "${v%%=*}" = "$1" ] && { printf '%s' "${v#*=}"; return 0; }
    done
    return 1
}

# Sets one variable and saves as the boot loader does: into the other
# copy, with the counter one up.
sim_env_save_var() { # name value
    local i found=0 other=mtd1
    for i in "${!sim_vars[@]}"; do
        if [ "${sim_vars[$i]%%=*}" = "$1" ]; then
            sim_vars[i]="$1=$2"
            found=1
        fi
    done
    [ $found = 1 ] || sim_vars+=("$1=$2")
    [ "$sim_env_dev" = mtd1 ] && other=mtd2
    head -c 262144 /dev/zero | tr '\0' '\377' | dd of="$unit/dev/$other" conv=notrunc status=none
    sim_env_copy $other $(((sim_env_counter + 1) % 256)) "${sim_vars[@]}"
    sim_env_dev=$other
    sim_env_counter=$(((sim_env_counter + 1) % 256))
}

# A number as the boot loader reads it: its leading decimal digits, none
# is 0.
sim_number() {
    local digits=${1%%[!0-9]*}
    printf '%s' "$((10#${digits:-0}))"
}

sim_mtd_node() { # partition name
    sed -n "s/^\(mtd[0-9]*\): .* \"$1\"\$/\1/p" "$unit/proc/mtd"
}

sim_camera_restart() {
    if ! sim_env_load; then
        echo "sim-camera: restart: neither environment copy is valid: the boot loader boots its defaults (from the network)" >&2
        return 1
    fi
    local bootargs bootcmd cmd upgrade count limit=''
    bootargs=$(sim_env_get bootargs) bootcmd=$(sim_env_get bootcmd)
    upgrade=$(sim_number "$(sim_env_get upgrade_available)")
    count=$(sim_number "$(sim_env_get bootcount)")
    sim_env_get bootlimit >/dev/null && limit=$(sim_number "$(sim_env_get bootlimit)")
    cmd=$bootcmd
    if [ "$upgrade" != 0 ]; then
        count=$((count + 1))
        sim_env_save_var bootcount $count
        echo "boot: trial start, bootcount $count${limit:+, bootlimit $limit}"
        if [ -n "$limit" ] && [ $count -gt "$limit" ]; then
            cmd=$(sim_env_get altbootcmd) || cmd=
            echo "boot: bootcount $count exceeds bootlimit $limit: altbootcmd"
        fi
    fi
    # altbootcmd: "setenv bootargs '<old bootargs>'; <old bootcmd>"
    if [[ $cmd =~ ^setenv\ bootargs\ \'([^\']*)\'\;\ (.*)$ ]]; then
        bootargs=${BASH_REMATCH[1]} cmd=${BASH_REMATCH[2]}
    fi
    local ker='' fs='' node
    [[ $cmd =~ (ker[12]) ]] && ker=${BASH_REMATCH[1]}
    [[ $bootargs =~ =(fs[12])( |$) ]] && fs=${BASH_REMATCH[1]}
    if [ -z "$ker" ] || [ -z "$fs" ]; then
        echo "sim-camera: restart: the boot command names no kernel (ker1, ker2) or the boot arguments no root filesystem (fs1, fs2)" >&2
        return 1
    fi
    node=$(sim_mtd_node "$ker")
    if [ -z "$node" ] || [ "$(head -c 2048 "$unit/dev/$node" | tr -d '\377' | head -c 1 | wc -c)" = 0 ]; then
        echo "sim-camera: restart: $ker holds no kernel: the boot loader stops" >&2
        return 1
    fi
    echo "boot: $ker + $fs"

    # What lived in memory is gone.
    rm -rf "$unit/run" "$unit/dev/shm" "$unit/etc/upfw"
    mkdir -p "$unit/run" "$unit/dev/shm" "$unit/etc"
    find "$unit/proc" -maxdepth 1 -name '[0-9]*' -type d -exec rm -rf {} +
    printf '0.00 0.00\n' >"$unit/proc/uptime"
    printf '%s\n' "$bootargs" >"$unit/proc/cmdline"
    # The started bank's own policy files, from its root filesystem.
    node=$(sim_mtd_node "$fs")
    if [ -n "$node" ] && tar -tf "$unit/dev/$node" >/dev/null 2>&1; then
        tar -xf "$unit/dev/$node" -C "$unit" ./etc/upfw 2>/dev/null ||
            tar -xf "$unit/dev/$node" -C "$unit" etc/upfw 2>/dev/null || true
    fi
    return 0
}

sim_camera_create() {
    local bootlimit='' root=''
    while [ $# -gt 0 ]; do
        case $1 in
        --bootlimit | --root)
            if [ $# -lt 2 ]; then
                printf 'sim-camera: create: %s needs a value\n' "$1" >&2
                return 2
            fi
            if [ "$1" = --root ]; then root=$2; else bootlimit=$2; fi
            shift ;;
        *) printf 'sim-camera: create: unknown option %s\n%s\n' "$1" "$sim_camera_usage" >&2; return 2 ;;
        esac
        shift
    done
    if [ -e "$unit" ] && [ -n "$(ls -A "$unit")" ]; then
        echo "sim-camera: create: $unit exists and is not empty" >&2
        return 1
    fi
    mkdir -p "$unit/dev/shm" "$unit/mnt/nand" "$unit/proc/sys/vm" "$unit/tmp" "$unit/run" "$unit/etc"
    : >"$unit/proc/sys/vm/drop_caches"

    # The camera's raw NAND: 2048-byte pages with 64-byte spare areas, 128
    # KiB erase blocks (512 KiB for the two boot-environment devices), all
    # erased.
    printf 'dev:    size   erasesize  name\n' >"$unit/proc/mtd"
    sim_nand mtd0 uboot $((512 << 10)) $((128 << 10))
    sim_nand mtd1 env1 $((512 << 10)) $((512 << 10))
    sim_nand mtd2 env2 $((512 << 10)) $((512 << 10))
    sim_nand mtd3 ker1 $((2 << 20)) $((128 << 10))
    sim_nand mtd4 ker2 $((2 << 20)) $((128 << 10))
    sim_nand mtd5 fs1 $((4 << 20)) $((128 << 10))
    sim_nand mtd6 fs2 $((4 << 20)) $((128 << 10))
    # Bank 1 holds a system: a kernel and a root filesystem with the
    # given files.
    printf 'simulated kernel\n' | dd of="$unit/dev/mtd3" conv=notrunc status=none
    if [ -n "$root" ]; then
        tar -cf - -C "$root" --owner=0 --group=0 .
    else
        tar -cf - -T /dev/null
    fi | dd of="$unit/dev/mtd5" conv=notrunc status=none

    # Its watchdog, for appwatch-sim.
    : >"$unit/dev/watchdog"
    # Its chip information EEPROM (dm2016 on I2C bus 3).
    local chipinfo=TKC64H2701SA100E0114N00040099000
    printf '%s' "$chipinfo" >"$unit/dev/i2c-3"

    # Its boot environment: boot settings for bank 1, chip information,
    # and the records of what is installed (platform 43, boot loader
    # build 2).
    local bootargs='mem=256M console=ttyAMA0,115200 ubi.mtd=fs1 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc'
    local bootcmd='nand read 0x82000000 ker1 0x400000; bootm 0x82000000'
    sim_env "bootargs=$bootargs" "bootcmd=$bootcmd" bootdelay=1 baudrate=115200 "chipinfo=$chipinfo" \
        ${bootlimit:+"bootlimit=$bootlimit"} \
        "$(sim_record uboot 0x2b07020a 131072 0x07e50301)" \
        "$(sim_record ker1 0x2b070046 1245184 0x07e50301)" "$(sim_record fs1 0x2b070046 3145728 0x07e50301)"
    # It was booted from bank 1.
    sim_camera_restart >/dev/null
}

sim_camera_cut() { # K -- command...
    local k=$1 before after status
    if ! [[ $k =~ ^[1-9][0-9]*$ ]] || [ "${2-}" != -- ] || [ $# -lt 3 ]; then
        printf 'sim-camera: cut DIR K -- COMMAND [ARG]...\n' >&2
        return 2
    fi
    shift 2
    before=$( (wc -l <"$unit/flash.log") 2>/dev/null || echo 0)
    SIM_ROOT=$unit SIM_POWER_CUT=$k "$@"
    status=$?
    after=$( (wc -l <"$unit/flash.log") 2>/dev/null || echo 0)
    if [ $status = 137 ]; then
        echo "sim-camera: power cut before flash operation $k" >&2
    else
        echo "sim-camera: no cut: the run made $((after - before)) flash operations" >&2
    fi
    return $status
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -uo pipefail
    case ${1-} in
    --help | -h) printf '%s\n' "$sim_camera_usage"; exit 0 ;;
    create | restart | cut) ;;
    *) printf '%s\n' "$sim_camera_usage" >&2; exit 2 ;;
    esac
    [ $# -ge 2 ] || { printf '%s\n' "$sim_camera_usage" >&2; exit 2; }
    command=$1 unit=$2
    shift 2
    case $command in
    create) sim_camera_create "$@" ;;
    restart) [ -f "$unit/proc/mtd" ] || { echo "sim-camera: restart: $unit is no camera" >&2; exit 1; }
        sim_camera_restart ;;
    cut) sim_camera_cut "$@" ;;
    esac
fi
