# "reboot" as update and appwatch run it (through the shell, also in the
# background) reaches init, which records it instead of rebooting.
sh -c reboot
sh -c 'reboot &'
sleep 1
expect_eq "$(cat "$VM_REBOOTS" 2>/dev/null | wc -l)" 2 "reboot requests recorded"
