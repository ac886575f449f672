# Peak resident memory of update -u at two image sizes, on nandsim without
# delays and with an fs2 that takes the larger image. The images are used
# where they lie, and removed once measured. Prints "@@BENCH rss <build>
# <MiB> <KiB>" per build and image: static (update) and release
# (update-release, with the shared C library), stream: the static update
# -u - with the image piped in by cat; signed and signed-stream: the static
# update -u and -u - of the image signed, on a unit that trusts its key.
NAND_PARTS=2,1,1,8,8,8,520 # fs2 260 MiB
nandsim_load
trap 'rm -rf /etc/upfw' EXIT
for mib in $(cat "$VM_DATA/sizes"); do
    for build in static release stream signed signed-stream; do
        program=update image=$VM_DATA/upfw-$mib.bin
        [ "$build" = release ] && program=update-release
        rm -rf /etc/upfw
        case $build in signed*)
            image=$VM_DATA/signed-$mib.bin
            mkdir -p /etc/upfw/keys
            cp "$VM_DATA/release.pub" /etc/upfw/keys/release.pub
            ;;
        esac
        unit_bank1
        case $build in
        *stream) cat "$image" | peak_rss update -u - >/tmp/update.out 2>/tmp/update.err ;;
        *) peak_rss $program -u "$image" >/tmp/update.out 2>/tmp/update.err ;;
        esac
        status=$?
        if [ "$status" != 0 ]; then
            tail -n 20 /tmp/update.out /tmp/update.err
            fail "$build update -u of the $mib MiB image: status $status"
        fi
        echo "@@BENCH rss $build $mib $(sed -n 's/^peak RSS \([0-9]*\) KiB$/\1/p' /tmp/update.err)"
    done
    rm -f "$VM_DATA/upfw-$mib.bin" "$VM_DATA/signed-$mib.bin"
done
