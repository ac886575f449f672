# fs2 block 1 (chip block 69) fails its first erase: the kernel is written
# and read back, the root filesystem ends with "Fail on erase mtd device!"
# (0xC01, exit status 1) and the boot settings still name bank 1. Neither
# has a record: the mark took the old ones, and the new ones go with the
# switch that never comes.
nandsim_load weakblocks=69:0
unit_bank1
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 1
expect_contains /tmp/stderr "Fail on erase mtd device!"
expect_eq "$(tail -n1 /tmp/stderr)" "ErrCode(0x00000c01) " "last line of stderr"
expect_result_log 3073 "ErrCode(0x00000c01) "
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.bin"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
expect_eq "$(env_value /dev/mtd1 ker2)" "" "ker2 record"
expect_eq "$(env_value /dev/mtd1 fs2)" "" "fs2 record"
