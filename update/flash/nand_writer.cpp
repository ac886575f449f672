#include "update/flash/nand_writer.h"

// Placeholder until the writer lands; nothing here succeeds.
bool nand_geometry_accepted(std::uint32_t, std::uint32_t) { return false; }
int nand_flash_write_file(const char*, const FlashTarget&) { return 2; }
int clean_memory() { return -1; }
