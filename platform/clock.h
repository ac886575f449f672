#pragma once

namespace platform {

// Sleeps; a signal may cut the sleep short.
void sleep_us(unsigned long microseconds);

} // namespace platform
