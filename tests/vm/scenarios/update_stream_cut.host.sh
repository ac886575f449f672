. "$VM_TESTS/host-image.sh"
random_file ker.bin $((600 * 1024 + 100))
random_file fs.bin $((1200 * 1024 + 777))
printf 'doz configuration of the VM unit\n' >tool.bin
upgrade_image upfw.bin 0.7.0.82 ker.bin fs.bin tool.bin
