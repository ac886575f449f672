#include "appwatch/monitor.h"
#include "appwatch/signals.h"
#include "appwatch/tk_watchdog.h"
#include "platform/platform.h"

#include <cstdio>

// appwatch: keeps the hardware watchdog fed while tkserver lives and reboots
// the unit when it dies. Arguments are ignored.
int main()
{
    platform::init();
    // Output usually goes to a file or pipe: keep lines whole and in order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    install_signal_handlers();
    // Without a watchdog tkserver is not watched either.
    if (wdt_start() != 0)
        return -1;
    Monitor monitor;
    // While the reboot goes on the watchdog stays open and armed.
    if (monitor.run() == MonitorEnd::rebooting)
        return 0;
    wdt_stop();
    return 0;
}
