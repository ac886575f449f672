/*
 * Supplies the hook as an empty function, so calling it changes nothing.
 */
#include "platform/image_hook.h"

namespace platform {

void image_verified(const char*) {}

} // namespace platform
