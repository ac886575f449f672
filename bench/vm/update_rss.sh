# Peak resident memory of update -u at two image sizes, on nandsim without
# delays and with an fs2 that takes the larger image. The images are used
# where they lie. Prints "@@BENCH rss <build> <MiB> <KiB>" per build and image:
# static (update) and release (update-release, with the shared C library),
# and stream: the static update -u - with the image piped in by cat.
NAND_PARTS=2,1,1,8,8,8,520 # fs2 260 MiB
nandsim_load
for build in static release stream; do
    program=update
    [ "$build" = release ] && program=update-release
    for mib in $(cat "$VM_DATA/sizes"); do
        unit_bank1
        if [ "$build" = stream ]; then
            cat "$VM_DATA/upfw-$mib.bin" | peak_rss update -u - >/tmp/update.out 2>/tmp/update.err
        else
            peak_rss $program -u "$VM_DATA/upfw-$mib.bin" >/tmp/update.out 2>/tmp/update.err
        fi
        status=$?
        if [ "$status" != 0 ]; then
            tail -n 20 /tmp/update.out /tmp/update.err
            fail "$program -u of the $mib MiB image: status $status"
        fi
        echo "@@BENCH rss $build $mib $(sed -n 's/^peak RSS \([0-9]*\) KiB$/\1/p' /tmp/update.err)"
    done
done
