# A unit that trusts one key (/etc/upfw/keys/release.pub) refuses an
# unsigned image and one signed by another key, writing nothing, and
# installs the image signed by its key with the production update.
trap 'rm -rf /etc/upfw' EXIT
mkdir -p /etc/upfw/keys
cp "$VM_DATA/release.pub" /etc/upfw/keys/release.pub
unit_bank1
mark_partition /dev/mtd4
mark_partition /dev/mtd6
keys="[\"$(cat "$VM_DATA/release.id")\"]"
expect_update_status "$(status_line 1 1 null null null null null null "$keys" null null)"

cp "$VM_DATA/plain.bin" /dev/shm/updateFM.bin
run update -u
expect_status 226
expect_result_log -30 "Image /dev/shm/updateFM.bin refused: not signed"

cp "$VM_DATA/other.bin" /dev/shm/updateFM.bin
run update -u
expect_status 226
other_id=$(grep -o 'signed by key [0-9a-f]*' /tmp/stderr | cut -d' ' -f4)
[ -n "$other_id" ] && [ "$other_id" != "$(cat "$VM_DATA/release.id")" ] || fail "refusal does not name the other key"
expect_result_log -30 "Image /dev/shm/updateFM.bin refused: signed by key $other_id, which this unit does not trust"
expect_partition_marked /dev/mtd4
expect_partition_marked /dev/mtd6
[ ! -e /mnt/nand/doz2/DOZ_config.bin ] || fail "a refused image placed its tool file"
expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs after the refusals"
expect_update_status "$(status_line 1 1 null null null null null null "$keys" null \
    "$(status_result -30 "Image /dev/shm/updateFM.bin refused: signed by key $other_id, which this unit does not trust")")"

cp "$VM_DATA/release.bin" /dev/shm/updateFM.bin
run update -l
expect_status 0
grep -qxF "key id  = $(cat "$VM_DATA/release.id")" /tmp/stdout || fail "the listing does not name the key"
run update -u
expect_status 0
expect_result_log 0 "update success!"
expect_partition_holds /dev/mtd4 "$VM_DATA/ker.img"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.img"
env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 bootargs)" "mem=256M console=ttyAMA0,115200 ubi.mtd=fs2 root=ubi0:rootfs rw rootfstype=ubifs init=/linuxrc" "bootargs"
expect_update_status "$(status_line 1 2 null null null "$(status_record 0.7.0.81 "$VM_DATA/ker.img")" null \
    "$(status_record 0.7.0.81 "$VM_DATA/fs.img")" "$keys" null "$(status_result 0 'update success!')")"
