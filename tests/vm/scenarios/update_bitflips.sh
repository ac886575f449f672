# nandsim with bitflips=1 flips one bit in about one page read of 1024, and
# its software ECC corrects it: read() returns the right data, and only
# ECCGETSTATS tells. The read-back of fs2 reports what it met, the switch
# stores the count and --status shows it. A flip in the kernel's one page
# refuses the switch (-47); the install is then made again, as it is when
# the root filesystem met no flip.
NAND_PARTS=2,1,1,16,16,32,64
nandsim_load bitflips=1
cp "$VM_DATA/upfw.bin" /dev/shm/updateFM.bin
flips=0
try=0
while [ "$flips" = 0 ]; do
    try=$((try + 1))
    [ $try -le 4 ] || fail "no bit-flip reported in $((try - 1)) installs"
    unit_bank1
    run update -u
    if [ "$status" = 209 ]; then
        expect_contains /tmp/stderr "ker2 needed bit-flips corrected right after it was written: not switched to"
        expect_result_log -47 "bit-flips on read-back, boot settings unchanged!"
        expect_eq "$(env_value /dev/mtd1 bootargs)" "$BOOTARGS_BANK1" "bootargs after -47"
        continue
    fi
    expect_status 0
    grep -q "^ker2: [0-9]* bit-flips corrected on read-back\$" /tmp/stdout && fail "a kernel with bit-flips was accepted"
    flips=$(sed -n 's/^fs2: \([1-9][0-9]*\) bit-flips corrected on read-back$/\1/p' /tmp/stdout)
    [ -n "$flips" ] || flips=0
done
expect_result_log 0 "update success!"
expect_partition_holds /dev/mtd6 "$VM_DATA/fs.bin"
expect_eq "$(env_value /dev/mtd1 upfw_bitflips)" "$flips" "upfw_bitflips"
run update --status
expect_status 0
expect_contains /tmp/stdout ",\"readback_bitflips\":$flips}"
# The kernel flipped at least as many bits as were reported.
flipped=$(dmesg | grep -c 'flipping bit')
[ "$flipped" -ge "$flips" ] || fail "$flips reported, the kernel flipped $flipped"
