# appwatch arms softdog with 45 s (read back from sysfs), feeds it, and
# stops on SIGTERM with status 0, closing the device without the magic
# character, so the kernel keeps the timer running.
wd=/sys/class/watchdog/watchdog0
sleep 1000 &
server=$!
echo $server >/tmp/tkserver
appwatch >/tmp/stdout 2>/tmp/stderr &
pid=$!
sleep 2
expect_eq "$(cat $wd/state)" active "watchdog state while appwatch runs"
expect_eq "$(cat $wd/timeout)" 45 "watchdog timeout"
sleep 5 # past the first keepalive (tick 50)
kill -TERM $pid
wait $pid
status=$?
sed 's/^/  out| /' /tmp/stdout
sed 's/^/  err| /' /tmp/stderr
expect_status 0
expect_contains /tmp/stdout " ===== watchdog start 1111111 =========== "
expect_contains /tmp/stdout "recv signal 15==func:signal_handler file:main line:"
dmesg | grep -q 'watchdog did not stop!' || fail "appwatch closed the watchdog with the magic character"
dmesg | grep -q 'softdog: Triggered' && fail "softdog expired while appwatch fed it"
expect_eq "$(cat "$VM_REBOOTS" 2>/dev/null | wc -l)" 0 "reboot requests"
kill $server
printf V >/dev/watchdog # disarm for the next scenario
