# The benchmark's upgrade image: a kernel of BENCH_KER_BYTES and a root
# filesystem of BENCH_FS_BYTES random bytes; BENCH_RUNS timed runs.
. "$VM_TESTS/host-image.sh"
random_file ker.bin "$BENCH_KER_BYTES"
random_file fs.bin "$BENCH_FS_BYTES"
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin
rm ker.bin fs.bin
echo "$BENCH_RUNS" >runs
