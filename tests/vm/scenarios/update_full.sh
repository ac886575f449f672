# A full update from bank 1 on real NAND with a bad block inside ker2's image
# area (chip block 21 = ker2 block 1) and one inside fs2's (chip block 70 =
# fs2 block 2): both are skipped on writing and on reading back, every good
# page holds the image, records and boot settings name bank 2. The entries
# carry the components filled with 0xFF to whole 2048 bytes (ker.img,
# fs.img): 0x96800 and 0x12c800 bytes.
nandsim_load badblocks=21,70
unit_bank1
# Bank 1 runs and boots next; nothing installed, no keys, no log yet.
expect_update_status "$(status_line 1 1 null null null null null null '[]' null null)"
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 0
expect_file /tmp/stderr "Bad block at 80000, 1 block(s) from 80000 will be skipped
Bad block at 80000, 1 block(s) from 80000 will be skipped
Bad block at 100000, 1 block(s) from 100000 will be skipped
Bad block at 100000, 1 block(s) from 100000 will be skipped
update success!
"
for line in "Begin update /dev/shm/updateFM.bin " "Verify image /dev/shm/updateFM.bin " \
    "Create file: /mnt/nand/doz2/DOZ_config.bin " "  current is fs1 " "  current is ker1 " \
    "Update ker2 partition:[2]" "$(printf 'dev \t    = /dev/mtd4')" \
    "Update fs2 partition:[3]" "$(printf 'dev \t    = /dev/mtd6')" \
    "image_length = 0x00096800" "image_crc = 0x$(crc32 <"$VM_DATA/ker.img"), 0x$(crc32 <"$VM_DATA/ker.img")" \
    "image_length = 0x0012c800" "image_crc = 0x$(crc32 <"$VM_DATA/fs.img"), 0x$(crc32 <"$VM_DATA/fs.img")" \
    " end UPFW_run_update "; do
    grep -qxF -- "$line" /tmp/stdout || fail "stdout lacks the line '$line'"
done
expect_result_log 0 "update success!"

expect_partition_holds /dev/mtd4 "$VM_DATA/ker.img"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.img"
cmp /mnt/nand/doz2/DOZ_config.bin "$VM_DATA/tool.img" || fail "DOZ_config.bin differs from the tool entry"

env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "nand read 0x80007fc0 ker2 0x800000; bootm 0x80007fc0" "bootcmd"
expect_eq "$(env_value /dev/mtd1 ker2)" "$(printf 'name:ker2\tver:0x00070050\tsize:616448\tdate:0x07ea0c0f ')" "ker2 record"
expect_eq "$(env_value /dev/mtd1 fs2)" "$(printf 'name:fs2\tver:0x00070050\tsize:1230848\tdate:0x07ea0c0f ')" "fs2 record"
expect_update_status "$(status_line 1 2 null null null "$(status_record 0.7.0.80 "$VM_DATA/ker.img")" null \
    "$(status_record 0.7.0.80 "$VM_DATA/fs.img")" '[]' null "$(status_result 0 'update success!')")"

run update -v
expect_status 0
expect_file /tmp/stdout "Trevisk update version: 0.1.0.1
ker2:(current)
	version = 0.7.0.80
	size    = 602 K
	date    = 2026/12/15
fs2:(current)
	version = 0.7.0.80
	size    = 1202 K
	date    = 2026/12/15
"
