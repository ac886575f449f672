# The benchmark's two upgrade images, BENCH_RUNS timed runs and BENCH_SAVES
# saves of the boot environment:
#  - random.bin: a kernel of BENCH_KER_BYTES and a root filesystem of
#    BENCH_FS_BYTES random bytes;
#  - ubi.bin, as a vendor's build makes a release: a kernel of a little less
#    than BENCH_KER_BYTES filled with 0xFF to the erase block, and a UBI
#    image of a small root tree (busybox, the libraries named in
#    BENCH_ROOT_LIBS, a program of BENCH_ROOT_APP_BYTES random bytes, zeros,
#    text) for nandsim's chip (512 KiB blocks, 512-byte sub-pages) whose
#    UBIFS may grow to fill fs2 (72 blocks less UBI's reserve: 48).
# Prints how many pages of each component are empty.
. "$VM_TESTS/host-image.sh"
block=$((512 << 10))

random_file ker.bin "$BENCH_KER_BYTES"
random_file fs.bin "$BENCH_FS_BYTES"
upgrade_image random.bin 0.7.0.80 ker.bin fs.bin

kernel=$((BENCH_KER_BYTES - BENCH_KER_BYTES / 32 - 333))
{
    head -c "$kernel" /dev/urandom
    head -c $(((block - kernel % block) % block)) /dev/zero | tr '\0' '\377'
} >ker.bin
mkdir -p root/bin root/etc root/lib root/usr/bin root/usr/share
cp /bin/busybox root/bin/busybox
for lib in $BENCH_ROOT_LIBS; do cp "$(realpath "$(g++ -print-file-name="$lib")")" "root/lib/$lib"; done
random_file root/usr/bin/app "$BENCH_ROOT_APP_BYTES"
zero_file root/usr/share/zeros $((BENCH_ROOT_APP_BYTES / 8))
seq 1 20000 >root/etc/numbers
printf 'Camera root filesystem\nmade for the benchmark\n' >root/etc/issue
ubi_image fs.ubi root "$block" 512 48
upgrade_image ubi.bin 0.7.0.80 ker.bin fs.ubi
pages() { echo "$(($(stat -c %s "$1") / 2048)) pages, $(empty_pages "$1") of them empty (0xFF)"; }
echo "realistic image: kernel $(pages ker.bin); UBI image $(pages fs.ubi)"
rm -r ker.bin fs.bin fs.ubi root
echo "$BENCH_RUNS" >runs
echo "$BENCH_SAVES" >saves
