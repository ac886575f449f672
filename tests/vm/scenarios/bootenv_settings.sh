# A fresh unit's boot environment, written through update's setting options
# on the real MTD devices: the first load falls back to the default
# environment, every option saves both copies (env2 first, then env1, each
# with the next counter), and --show reads it all back.
run update -N SN-VM-0001 -E 00:11:22:33:44:55 --eth0_ip 192.168.1.10 -D 3
expect_status 0
expect_file /tmp/stdout ""
expect_file /tmp/stderr "Warning: Bad CRC, using default environment
"
# Erased flash carries flag 255: four saves give env2 0, 2, 4, 6 and env1
# 1, 3, 5, 7.
env_expect_both_copies
expect_eq "$(env_flag /dev/mtd1)" 7 "flag of env1"
expect_eq "$(env_flag /dev/mtd2)" 6 "flag of env2"
env_entries /dev/mtd2 >/tmp/entries
expect_file /tmp/entries 'bootcmd=bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm
baudrate=115200
sn=SN-VM-0001
ethaddr=00:11:22:33:44:55
ipaddr=192.168.1.10
bootdelay=3
'

run update --show
expect_status 0
expect_file /tmp/stderr ""
expect_file /tmp/stdout "Trevisk update version: 1.0.1 

More details:

Mtd information: 
$(cat /proc/mtd)
$(cat /tmp/entries)
"

# A further save starts from the newer copy (env1, 7): env2 8, env1 9.
run update --serverip 10.0.0.1
expect_status 0
expect_file /tmp/stderr ""
env_expect_both_copies
expect_eq "$(env_flag /dev/mtd1)" 9 "flag of env1"
expect_eq "$(env_value /dev/mtd1 serverip)" 10.0.0.1 "serverip"
expect_eq "$(env_value /dev/mtd1 sn)" SN-VM-0001 "sn"

run update -v
expect_status 0
expect_file /tmp/stdout "Trevisk update version: 0.1.0.1
"
