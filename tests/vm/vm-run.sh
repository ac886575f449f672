#!/usr/bin/env bash
# Boots Debian's kernel under QEMU with the static programs, busybox and the
# MTD/watchdog modules in an initramfs, runs the named scenarios inside and
# leaves the console in the log. Succeeds when the VM ran to its end marker;
# the scenarios' own results are read from the log by vm-result.sh.
#
#   vm-run.sh [--arch x86_64|armhf] --programs DIR [--program FILE]...
#             --mkupfw FILE --work DIR --log FILE SCENARIO...
#
# DIR holds the static update, appwatch and mtd_probe of that architecture;
# each --program adds one more static program (without --programs, only
# those); each --file SRC=DEST puts one more file at DEST in the guest (a
# dynamic loader and C library, say). A SCENARIO is a name from scenarios/ or the path of a script
# elsewhere (with its .host.sh beside it, if any).
# x86_64 (the default) boots the host's own Debian kernel on a PC. armhf
# boots Debian's armmp kernel on QEMU's virt board, with kernel, modules and
# busybox unpacked from the armhf packages into $VM_CACHE/armhf (default
# ~/.cache/camera-fwtools/vm), never installed. Environment: VM_TIMEOUT
# (seconds for the whole boot, default 240 on x86_64, 600 on armhf),
# VM_ACCEL (tcg, the default, or kvm; x86_64 only), VM_MEMORY (the guest's
# memory, default 512M), VM_SCENARIO_TIMEOUT (seconds for one scenario,
# default 120).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# modinfo and depmod live in sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

arch=x86_64 programs= mkupfw= work= log=
scenarios=() extra_programs=() extra_files=()
while [ $# -gt 0 ]; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        --programs) programs=$2; shift 2 ;;
        --program) extra_programs+=("$(realpath "$2")"); shift 2 ;;
        --file) extra_files+=("$2"); shift 2 ;;
        --mkupfw) mkupfw=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --log) log=$2; shift 2 ;;
        -*) echo "vm-run.sh: unknown option $1" >&2; exit 2 ;;
        *) scenarios+=("$1"); shift ;;
    esac
done
if { [ -z "$programs" ] && [ ${#extra_programs[@]} -eq 0 ]; } || [ -z "$work" ] || [ -z "$log" ]; then
    echo "vm-run.sh: --programs (or --program), --work and --log are required" >&2
    exit 2
fi
[ -z "$mkupfw" ] || mkupfw=$(realpath "$mkupfw")
rm -f "$log"

# shellcheck source=../../scripts/deps.sh
. "$source_dir/scripts/deps.sh"

# What the architecture boots: the root holding boot/vmlinuz-* and
# lib/modules, busybox, and the QEMU machine with its console.
case $arch in
    x86_64)
        fwtools_vm_packages
        base=
        busybox=/bin/busybox
        # Software emulation works everywhere. KVM only on request
        # (VM_ACCEL=kvm): where /dev/kvm exists but nested virtualisation is
        # broken, a KVM guest hangs after the firmware instead of failing.
        case ${VM_ACCEL:-tcg} in
            tcg | kvm) ;;
            *) echo "vm-run.sh: VM_ACCEL must be tcg or kvm" >&2; exit 2 ;;
        esac
        qemu=(qemu-system-x86_64 -machine "accel=${VM_ACCEL:-tcg}")
        console=ttyS0
        vm_timeout=${VM_TIMEOUT:-240}
        ;;
    armhf)
        fwtools_vm_arm_packages
        cache=${VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/camera-fwtools/vm}/armhf
        base=$(fwtools_armhf_unpacked "$cache" linux-image-armmp)
        busybox=$(fwtools_armhf_unpacked "$cache" busybox-static)/bin/busybox
        # An ARM guest on a PC is always emulated in software.
        qemu=(qemu-system-arm -machine "virt,accel=tcg")
        console=ttyAMA0
        # Emulating ARM costs more: the suite takes about 170 s on an idle
        # 2-core machine and over 220 s on a busy one.
        vm_timeout=${VM_TIMEOUT:-600}
        ;;
    *) echo "vm-run.sh: --arch must be x86_64 or armhf" >&2; exit 2 ;;
esac

# The newest kernel image that has its modules next to it.
kver=
for image in "$base"/boot/vmlinuz-*; do
    [ -e "$image" ] || continue
    v=${image#"$base"/boot/vmlinuz-}
    [ -f "$base/lib/modules/$v/modules.dep" ] && kver=$(printf '%s\n%s\n' "$kver" "$v" | sed '/^$/d' | sort -V | tail -n1)
done
if [ -z "$kver" ]; then
    echo "vm-run.sh: no $base/boot/vmlinuz-* with modules in $base/lib/modules" >&2
    exit 1
fi
kernel=$base/boot/vmlinuz-$kver
moddir=$base/lib/modules/$kver
echo "kernel: $kernel"

root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt/nand,lib/modules,vm/scenarios,vm/data,vm/bin}

cp "$busybox" "$root/bin/busybox"
if [ -n "$programs" ]; then
    for p in update appwatch mtd_probe; do
        install -m 0755 "$programs/$p" "$root/bin/$p"
    done
fi
for p in "${extra_programs[@]}"; do
    install -m 0755 "$p" "$root/bin/$(basename "$p")"
done
for f in "${extra_files[@]}"; do
    install -D -m 0755 "${f%%=*}" "$root/${f#*=}"
done
install -m 0755 "$here/guest/init" "$root/init"
install -m 0644 "$here/guest/lib.sh" "$root/vm/lib.sh"
install -m 0644 "$here/guest/proc-mtd" "$root/vm/proc-mtd"

# Modules with their dependencies, in load order (modules.dep lists a
# module's dependencies last-loaded first). Compressed ones are unpacked
# here so busybox insmod can take them. init loads the boot modules (but
# nandsim, loaded per scenario); the UBI ones, with the compressors UBIFS
# needs at load, are loaded by the scenarios that attach UBI (lib.sh's
# ubi_attach), as "order" does not name them.
boot_modules=(nandsim softdog)
ubi_modules=(zstd deflate ubi ubifs)
order=()
add_module() { # relative path in modules.dep
    local m
    for m in "${order[@]}"; do [ "$m" = "$1" ] && return 0; done
    order+=("$1")
}
add_wanted() { # name
    local line target deps i
    line=$(grep -E "(^|/)$1\.ko(\.[a-z]+)?:" "$moddir/modules.dep") || {
        # Built into this kernel: nothing to load.
        grep -qE "(^|/)$1\.ko\$" "$moddir/modules.builtin" 2>/dev/null && return 0
        echo "vm-run.sh: module $1 not in $moddir/modules.dep" >&2
        exit 1
    }
    target=${line%%:*}
    [ "$1" = nandsim ] && nandsim_rel=$target
    read -r -a deps <<<"${line#*:}"
    for ((i = ${#deps[@]} - 1; i >= 0; i--)); do add_module "${deps[i]}"; done
    add_module "$target"
}
# Unpacks the modules of order into the guest, listing them in load order.
unpack_modules() { # list
    local rel base
    : >"$1"
    for rel in "${order[@]}"; do
        base=$(basename "$rel")
        case $base in
            *.ko.xz) xz -dc "$moddir/$rel" >"$root/lib/modules/${base%.xz}"; base=${base%.xz} ;;
            *.ko.zst) zstd -qdc "$moddir/$rel" >"$root/lib/modules/${base%.zst}"; base=${base%.zst} ;;
            *.ko.gz) gzip -dc "$moddir/$rel" >"$root/lib/modules/${base%.gz}"; base=${base%.gz} ;;
            *) cp "$moddir/$rel" "$root/lib/modules/$base" ;;
        esac
        echo "${base%.ko}" >>"$1"
    done
}
for name in "${boot_modules[@]}"; do add_wanted "$name"; done
boot_count=${#order[@]}
for name in "${ubi_modules[@]}"; do add_wanted "$name"; done
unpack_modules "$root/lib/modules/all"
head -n "$boot_count" "$root/lib/modules/all" >"$root/lib/modules/order"
tail -n +"$((boot_count + 1))" "$root/lib/modules/all" >"$root/lib/modules/ubi-order"
rm "$root/lib/modules/all"
echo "modules: $(tr '\n' ' ' <"$root/lib/modules/order")"
echo "UBI modules: $(tr '\n' ' ' <"$root/lib/modules/ubi-order")"

# nandsim takes its ID bytes either as one array or, in older kernels, as
# four separate parameters.
nand_id="0x98,0xdc,0x00,0x35"
if modinfo -F parm "$moddir/$nandsim_rel" | grep -q '^id_bytes:'; then
    nandsim_id="id_bytes=$nand_id"
else
    IFS=, read -r b1 b2 b3 b4 <<<"$nand_id"
    nandsim_id="first_id_byte=$b1 second_id_byte=$b2 third_id_byte=$b3 fourth_id_byte=$b4"
fi
printf 'NANDSIM_ID="%s"\n' "$nandsim_id" >"$root/vm/config"
[ -z "${VM_SCENARIO_TIMEOUT:-}" ] || echo "VM_SCENARIO_TIMEOUT=$VM_SCENARIO_TIMEOUT" >>"$root/vm/config"

# Scenarios, and what each needs made on the host (an unmet need fails that
# scenario in the guest, not the whole boot).
: >"$root/vm/scenarios.list"
for s in "${scenarios[@]}"; do
    case $s in
        */*) script=$(realpath "$s"); s=$(basename "$s" .sh) ;;
        *) script=$here/scenarios/$s.sh ;;
    esac
    if [ ! -f "$script" ]; then
        echo "vm-run.sh: no scenario $script" >&2
        exit 1
    fi
    install -m 0644 "$script" "$root/vm/scenarios/$s.sh"
    echo "$s" >>"$root/vm/scenarios.list"
    data=$root/vm/data/$s
    mkdir -p "$data"
    if [ -f "${script%.sh}.host.sh" ]; then
        if ! (cd "$data" && MKUPFW=$mkupfw VM_TESTS=$here bash "${script%.sh}.host.sh") >"$work/$s.host.out" 2>&1; then
            { echo "host preparation failed:"; tail -n 20 "$work/$s.host.out"; } >"$data/.host-failed"
        fi
    fi
done

(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet --owner=0:0) | gzip -1 >"$work/initramfs.gz"

echo "booting (timeout $vm_timeout s)"
start=$(date +%s)
status=0
timeout --kill-after=10 "$vm_timeout" "${qemu[@]}" \
    -m "${VM_MEMORY:-512M}" -smp 1 -nographic -no-reboot -nic none \
    -kernel "$kernel" -initrd "$work/initramfs.gz" \
    -append "console=$console ubi.mtd=fs1 rootwait panic=-1 loglevel=4" \
    </dev/null >"$log" 2>&1 || status=$?
echo "VM ran $(($(date +%s) - start)) s, qemu status $status"

tr -d '\r' <"$log" | grep -E '^@@RESULT ' || true
if ! tr -d '\r' <"$log" | grep -q '^@@DONE$'; then
    echo "vm-run.sh: the VM did not reach its end (timeout or crash); its console:" >&2
    tr -d '\r' <"$log" | tail -n 150 >&2
    exit 1
fi
