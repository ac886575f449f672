# The producer of update -u -'s pipe is killed halfway through the image,
# inside the root filesystem's entry: the write into fs2 ends on the input
# error (0xC09, exit status 9, logged), and the boot environment (but for
# the mark upfw_incomplete of bank 2), the records, the boot loader's
# partition and the tool file are as they were.
unit_bank1
mark_partition /dev/mtd0
env_entries /dev/mtd1 >/tmp/entries-before
update --show >/tmp/settings-before 2>&1
size=$(wc -c <"$VM_DATA/upfw.bin")
half=$((size / 65536 / 2))

echo "\$ slow_producer upfw.bin 65536 0.1 | update -u -, producer killed after $half pieces"
# The shell's own notice of the killed producer stays out of update's stderr.
( (slow_producer "$VM_DATA/upfw.bin" 65536 0.1) | update -u - >/tmp/stdout 2>/tmp/stderr) 2>/tmp/shell.err &
pipeline=$!
n=0
until [ "$(cat /tmp/producer.at 2>/dev/null)" -ge "$half" ] 2>/dev/null; do
    n=$((n + 1))
    [ $n -le 300 ] || fail "the producer did not reach piece $half"
    sleep 0.05
done
kill -9 "$(cat /tmp/producer.pid)" || fail "cannot kill the producer"
wait $pipeline
status=$?
sed 's/^/  out| /' /tmp/stdout
sed 's/^/  err| /' /tmp/stderr
echo "  status $status"
expect_status 9
expect_contains /tmp/stderr "File I/O error on input file."
expect_eq "$(tail -n1 /tmp/stderr)" "ErrCode(0x00000c09) " "last line of stderr"
expect_result_log 3081 "ErrCode(0x00000c09) "

env_expect_both_copies
expect_eq "$(env_value /dev/mtd1 upfw_incomplete)" 2 "upfw_incomplete"
env_entries /dev/mtd1 | grep -v '^upfw_incomplete=' >/tmp/entries-after
cmp /tmp/entries-before /tmp/entries-after || {
    diff /tmp/entries-before /tmp/entries-after
    fail "the boot environment changed beyond upfw_incomplete"
}
update --show 2>&1 | grep -v 'incomplete' >/tmp/settings-after
cmp /tmp/settings-before /tmp/settings-after || {
    diff /tmp/settings-before /tmp/settings-after
    fail "update --show differs beyond the incomplete bank"
}
expect_partition_marked /dev/mtd0
[ ! -e /mnt/nand/doz2/DOZ_config.bin ] || fail "a cut stream placed its tool file"
# --status: bank 2 marked, its records null, the logged failure, so not
# interrupted.
expect_update_status "$(status_line 1 1 null null null null null null '[]' null \
    "$(status_result 3081 'ErrCode(0x00000c09) ')" 2 false both)"
