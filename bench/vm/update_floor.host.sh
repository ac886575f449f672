# The benchmark's two upgrade images, BENCH_RUNS timed runs and BENCH_SAVES
# saves of the boot environment:
#  - random.bin: a kernel of BENCH_KER_BYTES and a root filesystem of
#    BENCH_FS_BYTES random bytes;
#  - ubi.bin, as a vendor's build makes a release (bench/release.sh): a
#    kernel of 15/16 of BENCH_KER_BYTES filled with 0xFF to its last erase
#    block, and a UBI image of a small root tree (the libraries in
#    BENCH_ROOT_LIBS, a program of BENCH_ROOT_APP_BYTES) for nandsim's chip
#    (512 KiB blocks, 512-byte sub-pages) whose UBIFS may grow to fill fs2
#    (72 blocks less UBI's reserve: 48);
#  - signed.bin: random.bin signed, with release.pub the unit trusts while
#    it installs that image.
# Prints how many pages of each component are empty.
. "$VM_TESTS/host-image.sh"
. "$VM_TESTS/../../bench/release.sh"
block=$((512 << 10))

random_file ker.bin "$BENCH_KER_BYTES"
random_file fs.bin "$BENCH_FS_BYTES"
upgrade_image random.bin 0.7.0.80 ker.bin fs.bin
# The same bytes signed, for a unit that trusts the key.
"$MKUPFW" --keygen release >/dev/null
"$MKUPFW" -i random.bin -o signed.bin --sign release.key >/dev/null
rm release.key

release_kernel ker.bin "$BENCH_KER_BYTES" "$block"
# shellcheck disable=SC2086 # a list of names
release_root fs.ubi "$block" 512 48 "$BENCH_ROOT_APP_BYTES" $BENCH_ROOT_LIBS
upgrade_image ubi.bin 0.7.0.80 ker.bin fs.ubi
echo "realistic image: kernel $(release_pages ker.bin); UBI image $(release_pages fs.ubi)"
rm ker.bin fs.bin fs.ubi
echo "$BENCH_RUNS" >runs
echo "$BENCH_SAVES" >saves
