# A root filesystem one page larger than fs2: the kernel is written and
# recorded, fs2 is refused before it is erased (0xC07, exit status 7), and
# the boot settings still name bank 1.
unit_bank1
mark_partition /dev/mtd6
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 7
expect_file /tmp/stderr "Image 16779264 bytes, NAND page 2048 bytes, OOB area 64 bytes, device size 16777216 bytes
Input file does not fit into device!
ErrCode(0x00000c07) 
"
expect_result_log 3079 "ErrCode(0x00000c07) "
expect_partition_marked /dev/mtd6
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.bin"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
expect_eq "$(env_value /dev/mtd1 ker2)" "$(printf 'name:ker2\tver:0x00070050\tsize:65536\tdate:0x07ea0c0f ')" "ker2 record"
expect_eq "$(env_value /dev/mtd1 fs2)" "" "fs2 record"
