. "$VM_TESTS/host-image.sh"
random_file ker.bin $((64 * 1024))
# One whole page more than fs2's 16 MiB.
zero_file fs.bin $((16 * 1024 * 1024 + 2048))
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin
