. "$VM_TESTS/host-image.sh"
random_file ker.bin $((64 * 1024))
random_file fs.bin $((700 * 1024))
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin
