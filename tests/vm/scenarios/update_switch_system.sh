# update -S switches the boot settings to the other bank and then runs
# "reboot" (recorded by the guest's init instead of rebooting).
unit_bank1
# A bank never installed holds no system: the switch is refused on the real
# devices, nothing is stored and the unit does not restart. Then one page
# of data in ker2 (/dev/mtd4), and in fs2 (/dev/mtd6).
refused_switch() { # partition
    run update -S 2
    expect_status 218
    expect_file /tmp/stdout ""
    expect_file /tmp/stderr "Bank 2 holds no system: $1 is erased. Install an image (update -u) to use it.
bank holds no system, switch refused!
"
    expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs after a refused switch"
    expect_eq "$(tr -d '\0' </mnt/nand/upfw.log | head -n1)" "-38" "logged code"
}
refused_switch ker2
mtd_probe write /dev/mtd4 0 2048 0x5a >/dev/null || fail "cannot write /dev/mtd4"
refused_switch fs2
mtd_probe write /dev/mtd6 0 2048 0x5a >/dev/null || fail "cannot write /dev/mtd6"
expect_reboots 0

start=$(date +%s)
run update -S 2
expect_status 0
expect_file /tmp/stdout "	Filesys will switch to fs2 after reboot!
"
expect_file /tmp/stderr ""
[ $(($(date +%s) - start)) -ge 2 ] || fail "reboot came without the 3-second wait"
expect_reboots 1
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "nand read 0x80007fc0 ker2 0x800000; bootm 0x80007fc0" "bootcmd"

# A bank other than 1 or 2 changes nothing and does not reboot.
run update -S 3
expect_status 255
expect_file /tmp/stderr "Unknown fs index, please choose 1 or 2
switch system faild.
"
expect_reboots 1
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"

run update -S 0x1
expect_status 0
expect_reboots 2
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK1" "bootcmd"
