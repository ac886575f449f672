# A signed release streamed from a slow producer through a pipe into
# update -u -, on a unit that trusts its key, ends as the file install of
# the same image: the same partitions, both environment copies byte for
# byte (records, boot settings, counters), boot loader, tool file, result
# log and listing.
trap 'rm -rf /etc/upfw' EXIT
mkdir -p /etc/upfw/keys
cp "$VM_DATA/release.pub" /etc/upfw/keys/release.pub

# What an install leaves besides the partitions it wrote.
keep_state() { # directory
    mkdir -p "$1"
    head -c $ENV_COPY_SIZE /dev/mtd1 >"$1/env1"
    head -c $ENV_COPY_SIZE /dev/mtd2 >"$1/env2"
    mtd_probe dump-good /dev/mtd0 2048 >"$1/uboot" || fail "cannot read /dev/mtd0"
    cp /mnt/nand/upfw.log "$1/upfw.log" || fail "no result log"
    cp /mnt/nand/doz2/DOZ_config.bin "$1/tool" || fail "no tool file"
    update -v >"$1/version" 2>&1
    update --show >"$1/settings" 2>&1
    update --status >"$1/status" 2>&1
}

unit_bank1
mark_partition /dev/mtd0
run update -u "$VM_DATA/release.bin"
expect_status 0
expect_installed_bank2
keep_state /tmp/file

nandsim_load
rm -f /mnt/nand/upfw.log /mnt/nand/doz2/DOZ_config.bin
unit_bank1
mark_partition /dev/mtd0
# 64 KiB every 0.05 s: about 30 pieces, each waited for.
t0=$(date +%s)
run streamed_update "$VM_DATA/release.bin" 65536 0.05
expect_status 0
pieces=$(cat /tmp/producer.at)
echo "the producer wrote $pieces pieces in $(($(date +%s) - t0)) s"
[ "$pieces" -ge 29 ] || fail "the producer wrote $pieces pieces"
expect_eq "$(tail -n1 /tmp/stderr)" "update success!" "last line of stderr"
expect_installed_bank2
keep_state /tmp/stream
expect_update_status "$(status_line 1 2 null null null "$(status_record 0.7.0.82 "$VM_DATA/ker.img")" null \
    "$(status_record 0.7.0.82 "$VM_DATA/fs.img")" "[\"$(cat "$VM_DATA/release.id")\"]" null \
    "$(status_result 0 'update success!')")"
for f in env1 env2 uboot upfw.log tool version settings status; do
    cmp "/tmp/file/$f" "/tmp/stream/$f" || {
        diff "/tmp/file/$f" "/tmp/stream/$f" | head -n 20
        fail "$f after the stream differs from the file install's"
    }
done
