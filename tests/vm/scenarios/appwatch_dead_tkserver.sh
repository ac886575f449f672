# With no live tkserver, appwatch's first liveness check (tick 600, about a
# minute) reports it dead, prints the up time and runs "reboot &" (recorded
# by init), then ends with status 0. softdog (45 s) must not have expired
# meanwhile: the keepalives reached it.
sleep 1000 &
server=$!
echo $server >/tmp/tkserver
kill $server
wait $server 2>/dev/null
appwatch >/tmp/stdout 2>/tmp/stderr &
pid=$!
n=0
while alive $pid && [ $n -lt 100 ]; do
    sleep 1
    n=$((n + 1))
done
alive $pid && fail "appwatch still runs after $n s"
wait $pid
status=$?
sed 's/^/  out| /' /tmp/stdout
sed 's/^/  err| /' /tmp/stderr
echo "appwatch ended after about $n s"
expect_status 0
[ $n -ge 55 ] || fail "appwatch ended after $n s, before its first liveness check"
expect_reboots 1
expect_contains /tmp/stdout "tkserver die."
expect_contains /tmp/stdout "tkserver die! reboot now..."
expect_contains /tmp/stdout "#########System up time :"
dmesg | grep -q 'softdog: Triggered' && fail "softdog expired while appwatch ran"
printf V >/dev/watchdog # disarm for the next scenario
