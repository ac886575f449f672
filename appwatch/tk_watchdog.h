#pragma once

// The hardware watchdog of appwatch: armed with a 45 s timeout unless
// /mnt/nand/watchdog.conf forbids it. One device per process.

// 1: the watchdog is allowed (no file, or no disabling line); 0: disabled.
int read_watchdog_conf();

// Opens and arms /dev/watchdog: the descriptor, or -1.
int wdt_open();

// 0: started now; 1: already started; -1: disabled or no device.
int wdt_start();

// Feeds the device, except while a reboot is under way.
void wdt_keepalive();

// Closes the device without disarming it.
void wdt_stop();
