# A unit whose boot loader counts boots (bootlimit) is updated from bank 1
# with the production update: the save that switches to bank 2 arms the
# trial; a second update before the restart replaces the first. The unit
# then restarts on bank 2 (its kernel command line bind-mounted over
# /proc/cmdline, the boot loader's count stored as the boot loader would),
# refuses an update until the trial is confirmed, and --confirm ends the
# trial in one save. (update_full checks the
# partitions of such an update.)
trap 'umount /proc/cmdline 2>/dev/null' EXIT
unit_bank1
env_put bootlimit=3
env_expect_both_copies
# A bootlimit alone arms nothing.
expect_update_status "$(status_line 1 1 null null null null null null '[]' null null)"

cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
run update -u
expect_status 0
expect_result_log 0 "update success!"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK2" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK2" "bootcmd"
expect_eq "$(env_value /dev/mtd1 upgrade_available)" 1 "upgrade_available"
expect_eq "$(env_value /dev/mtd1 bootcount)" 0 "bootcount"
expect_eq "$(env_value /dev/mtd1 altbootcmd)" "setenv bootargs '$BOOTARGS_BANK1'; $BOOTCMD_BANK1" "altbootcmd"
# --status from here on: bank 2 installed and next.
installed_status() { # running-bank trial last-result
    status_line "$1" 2 "$2" null null "$(status_record 0.7.0.80 "$VM_DATA/ker.img")" null \
        "$(status_record 0.7.0.80 "$VM_DATA/fs.img")" '[]' null "$3"
}
expect_update_status "$(installed_status 1 '{"bank":2,"bootcount":0,"bootlimit":3}' "$(status_result 0 'update success!')")"

# Before the restart the update is pending: a second one replaces it in the
# same bank and arms the trial again, with the way back to bank 1.
run update -u
expect_status 0
expect_result_log 0 "update success!"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK2" "bootargs after the replacement"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK2" "bootcmd after the replacement"
expect_eq "$(env_value /dev/mtd1 upgrade_available)" 1 "upgrade_available after the replacement"
expect_eq "$(env_value /dev/mtd1 bootcount)" 0 "bootcount after the replacement"
expect_eq "$(env_value /dev/mtd1 altbootcmd)" "setenv bootargs '$BOOTARGS_BANK1'; $BOOTCMD_BANK1" "altbootcmd after the replacement"
expect_update_status "$(installed_status 1 '{"bank":2,"bootcount":0,"bootlimit":3}' "$(status_result 0 'update success!')")"

# Bank 2 came up at the boot loader's first counted start.
env_put bootcount=1
echo "$BOOTARGS_BANK2" >/tmp/cmdline
mount --bind /tmp/cmdline /proc/cmdline || fail "bind-mount /proc/cmdline"
# Running its trial, the unit refuses an update until it is confirmed.
run update -u
expect_status 224
expect_file /tmp/stderr "The trial boot of the last update is not confirmed: run update --confirm first
trial boot not confirmed, update refused!
"
expect_result_log -32 "trial boot not confirmed, update refused!"
refused=$(status_result -32 'trial boot not confirmed, update refused!')
run update -v
expect_status 0
expect_eq "$(tail -n1 /tmp/stdout)" "trial boot of bank 2 not confirmed: bootcount 1, bootlimit 3" "last line of -v"
expect_update_status "$(installed_status 2 '{"bank":2,"bootcount":1,"bootlimit":3}' "$refused")"

flag=$(env_flag /dev/mtd1)
run update --confirm
expect_status 0
expect_file /tmp/stdout "Trial boot of bank 2 confirmed
"
expect_file /tmp/stderr ""
env_expect_both_copies
expect_eq "$(env_flag /dev/mtd1)" $(((flag + 2) % 256)) "flag of env1 after one save"
expect_eq "$(env_value /dev/mtd1 upgrade_available)" 0 "upgrade_available"
expect_eq "$(env_value /dev/mtd1 bootcount)" 0 "bootcount"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK2" "bootargs"
expect_eq "$(env_value /dev/mtd1 bootcmd)" "$BOOTCMD_BANK2" "bootcmd"
expect_result_log -32 "trial boot not confirmed, update refused!"
expect_update_status "$(installed_status 2 null "$refused")"

run update --confirm
expect_status 0
expect_file /tmp/stdout ""
expect_eq "$(env_flag /dev/mtd1)" $(((flag + 2) % 256)) "flag of env1 after a second --confirm"
run update -v
expect_status 0
grep -q trial /tmp/stdout && fail "-v tells a trial after --confirm"
exit 0
