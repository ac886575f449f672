#include "update/cli/boot_settings.h"

// Placeholder until the boot-setting commands land; nothing here succeeds.
int set_bootargs(const char*) { return -1; }
int set_bootcmd(const char*) { return -1; }
int set_sn(const char*) { return -1; }
int set_bootdelay(std::uint8_t) { return -1; }
int set_bootfile(const char*) { return -1; }
int set_serverip(const char*) { return -1; }
int set_ethaddr(const char*) { return -1; }
int set_ipaddr(const char*) { return -1; }
int set_netmask(const char*) { return -1; }
int set_gateway(const char*) { return -1; }
int set_wifimac(const char*) { return -1; }
int set_wifiip(const char*) { return -1; }
int set_wifinm(const char*) { return -1; }
int set_wifigw(const char*) { return -1; }
int set_auto_boot(std::uint8_t) { return 0; }
int set_auto_dl(std::uint8_t) { return 0; }
int set_pri_addr(std::uint32_t) { return 0; }
int switch_system(std::uint32_t) { return -1; }
int rebuild_boot_settings(std::uint32_t) { return -1; }
void show_versions() {}
void show_firmware_records() {}
int show_boot_info() { return -1; }
