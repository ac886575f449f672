/*
 * Writes level and message to syslog; only "ERR:" is logged as an error.
 */
#include "platform/system_log.h"

#include <cstring>
#include <syslog.h>

namespace platform {

void system_log(const char* level, const char* message)
{
    int priority = std::strcmp(level, "ERR:") == 0 ? LOG_ERR : LOG_NOTICE;
    syslog(LOG_USER | priority, "%s%s", level, message);
}

} // namespace platform
