# "reboot" as update and appwatch run it (through the shell, also in the
# background) reaches init, which records it instead of rebooting.
sh -c reboot
sh -c 'reboot &'
expect_reboots 2 "reboot requests recorded"
