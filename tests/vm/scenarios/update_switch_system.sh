# update -S switches the boot settings to the other bank and then runs
# "reboot" (recorded by the guest's init instead of rebooting).
unit_bank1
start=$(date +%s)
run update -S 2
expect_status 0
expect_file /tmp/stdout "	Filesys will switch to fs2 after reboot!
"
expect_file /tmp/stderr ""
[ $(($(date +%s) - start)) -ge 2 ] || fail "reboot came without the 3-second wait"
sleep 1
expect_eq "$(cat "$VM_REBOOTS" 2>/dev/null | wc -l)" 1 "reboot requests"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "nand read 0x80007fc0 ker2 0x800000; bootm 0x80007fc0" "bootcmd"

# A bank other than 1 or 2 changes nothing and does not reboot.
run update -S 3
expect_status 255
expect_file /tmp/stderr "Unknown fs index, please choose 1 or 2
switch system faild.
"
sleep 1
expect_eq "$(cat "$VM_REBOOTS" | wc -l)" 1 "reboot requests"
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"

run update -S 0x1
expect_status 0
sleep 1
expect_eq "$(cat "$VM_REBOOTS" | wc -l)" 2 "reboot requests"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
