#include "update/image/image_file.h"

// Placeholder until the image operations land; nothing here succeeds.
int image_get_header_info(const char*, std::span<std::uint8_t, image_header_size>) { return -1; }
int image_show_info(const char*) { return -1; }
int check_img_crc(const char*) { return -1; }
int image_copy_slice(int, const char*, std::uint32_t, std::uint32_t) { return -1; }
int image_analysis(const char*) { return -1; }
