# The kernel's watchdog core with softdog answers the calls appwatch makes:
# the timeout set is the timeout read back (also in sysfs), a keepalive is
# taken, and the magic close disarms it again.
[ -c /dev/watchdog ] || fail "no /dev/watchdog"
wd=/sys/class/watchdog/watchdog0
expect_eq "$(cat $wd/identity)" "Software Watchdog" "watchdog identity"
expect_eq "$(cat $wd/state)" "inactive" "state before"
mtd_probe watchdog /dev/watchdog 45 >/tmp/wd 2>&1
status=$?
cat /tmp/wd
expect_status 0
expect_contains /tmp/wd "settimeout ok 45"
expect_contains /tmp/wd "gettimeout ok 45"
expect_contains /tmp/wd "keepalive ok 0"
expect_eq "$(cat $wd/timeout)" 45 "timeout in sysfs"
expect_eq "$(cat $wd/state)" "inactive" "state after the magic close"
