# Two upgrade images for the peak-memory figure: a 64 KiB kernel and a root
# filesystem of zeros that brings each image to BENCH_RSS_MIB_SMALL and
# BENCH_RSS_MIB_LARGE MiB (sparse on the host; the initramfs compresses it),
# each also signed (signed-N.bin, with release.pub for the unit to trust).
. "$VM_TESTS/host-image.sh"
random_file ker.bin $((64 << 10))
"$MKUPFW" --keygen release >/dev/null
for mib in "$BENCH_RSS_MIB_SMALL" "$BENCH_RSS_MIB_LARGE"; do
    rm -f fs.bin
    truncate -s $(((mib << 20) - (64 << 10) - 2048)) fs.bin
    upgrade_image "upfw-$mib.bin" 0.7.0.80 ker.bin fs.bin
    "$MKUPFW" -i "upfw-$mib.bin" -o "signed-$mib.bin" --sign release.key >/dev/null
    echo "$mib" >>sizes
done
rm ker.bin fs.bin release.key
