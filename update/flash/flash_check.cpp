#include "update/flash/flash_check.h"

// Placeholder until the read-back check lands; nothing here succeeds.
int check_flash_image(const FlashTarget&, std::uint32_t, std::span<FirmwareRecord, partition_count>) { return 2; }
