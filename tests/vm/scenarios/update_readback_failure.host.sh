. "$VM_TESTS/host-image.sh"
random_file ker.bin $((64 * 1024 + 5))
random_file fs.bin $((300 * 1024))
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin
padded_copy ker.bin ker.img
