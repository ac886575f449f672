# A release big enough that writing fs2 takes a while on nandsim: the
# scenario holds an update in the middle of it.
. "$VM_TESTS/host-image.sh"
random_file ker.bin $((600 * 1024 + 100))
random_file fs.bin $((4 * 1024 * 1024 + 777))
printf 'doz configuration of the VM unit\n' >tool.bin
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin tool.bin
padded_copy ker.bin ker.img
padded_copy fs.bin fs.img
