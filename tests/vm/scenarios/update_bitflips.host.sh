. "$VM_TESTS/host-image.sh"
# A one-page kernel, so that a flip in its read-back is rare, and a root
# filesystem of 3072 pages, whose read-back meets a few.
random_file ker.bin 2048
random_file fs.bin $((6 * 1024 * 1024))
upgrade_image upfw.bin 0.7.0.80 ker.bin fs.bin
