#include "appwatch/tk_watchdog.h"

#include "appwatch/log_line.h"
#include "libtkstd/tkstd.h"
#include "platform/unit_path.h"
#include "platform/watchdog.h"

#include <array>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

constexpr int watchdog_timeout_s = 45;

// The open device, or -1 while the watchdog is not started.
int wdt_fd = -1;

// "watchdog", any one separator, then "no" in any case; the rest is free.
bool disables_watchdog(std::string_view line)
{
    auto is = [](char c, char lower) { return c == lower || c == lower - 'a' + 'A'; };
    return line.size() >= 11 && line.starts_with("watchdog") && is(line[9], 'n') && is(line[10], 'o');
}

} // namespace

int read_watchdog_conf()
{
    char path[256];
    std::snprintf(path, sizeof path, "%s/%s", "/mnt/nand", "watchdog.conf");
    std::FILE* conf = std::fopen(platform::unit_path(path).c_str(), "r");
    if (!conf) {
        std::printf("\n =======open watchdog conf failed ===== \n");
        return 1;
    }
    int allowed = 1;
    for (;;) {
        // A line longer than the buffer comes in pieces, each tested alone.
        std::array<char, 64> line{};
        if (!std::fgets(line.data(), static_cast<int>(line.size()), conf))
            break;
        tk_string_strip(line.data(), ' ');
        if (disables_watchdog(line.data())) {
            std::printf("[%s %d] ======== watchdog=no watch dog closed! ============func:%s file:%s line:%d\n",
                        log_time().data(), static_cast<int>(getpid()), "read_watchdog_conf", "tk_watchdog", __LINE__);
            allowed = 0;
            break;
        }
    }
    std::fclose(conf);
    return allowed;
}

int wdt_open()
{
    int fd = platform::watchdog_open();
    if (fd < 0) {
        std::printf("watchdog open failed");
        return -1;
    }
    // When these fail the device still runs, with its driver's timeout.
    int timeout = watchdog_timeout_s;
    if (platform::watchdog_set_timeout(fd, timeout) < 0)
        std::perror("ioctl");
    if (platform::watchdog_get_timeout(fd, timeout) < 0)
        std::perror("ioctl");
    return fd;
}

int wdt_start()
{
    if (wdt_fd >= 0)
        return 1;
    if (read_watchdog_conf() == 0)
        return -1;
    std::printf("\n ===== watchdog start 1111111 =========== \n");
    wdt_fd = wdt_open();
    return wdt_fd < 0 ? -1 : 0;
}

void wdt_keepalive()
{
    if (wdt_fd < 0)
        return;
    // Withheld during a reboot: should it hang, the watchdog resets the unit.
    if (tk_is_reboot())
        return;
    int ret = platform::watchdog_keepalive(wdt_fd);
    if (ret != 0)
        std::printf("\n ===== watchdog keep alive faield, fd:[%d], ret:[%d] ======== \n", wdt_fd, ret);
}

void wdt_stop()
{
    if (wdt_fd < 0)
        return;
    platform::watchdog_close(wdt_fd);
    wdt_fd = -1;
}
