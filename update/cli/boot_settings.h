#pragma once

#include "update/bootenv/boot_env.h"

#include <cstdint>

// The operations behind update's boot-setting and information options.
// Setting operations return 0, or non-zero when the store failed. Those
// that change bootargs or bootcmd, the switch and --confirm return the boot-
// settings gate's code when it refused the result, after its message and
// with nothing stored: is_setting_refusal() tells it from a failure.

int set_bootargs(BootEnv& env, const char* value);
int set_bootcmd(BootEnv& env, const char* value);
int set_sn(BootEnv& env, const char* value);
int set_bootdelay(BootEnv& env, std::uint8_t delay);
int set_bootfile(BootEnv& env, const char* value);
int set_serverip(BootEnv& env, const char* value);
int set_ethaddr(BootEnv& env, const char* value);
int set_ipaddr(BootEnv& env, const char* value);
int set_netmask(BootEnv& env, const char* value);
int set_gateway(BootEnv& env, const char* value);
int set_wifimac(BootEnv& env, const char* value);
int set_wifiip(BootEnv& env, const char* value);
int set_wifinm(BootEnv& env, const char* value);
int set_wifigw(BootEnv& env, const char* value);

bool is_setting_refusal(int result);

// Points bootcmd and bootargs at the bank, then reboots; -1 on failure, or
// the gate's refusal (no reboot).
int switch_system(BootEnv& env, std::uint32_t bank);
// Points bootcmd and bootargs at the bank and ends an armed trial, in one
// save, so that the boot loader starts the bank chosen. 0, -1 or the
// gate's refusal.
int rebuild_boot_settings(BootEnv& env, std::uint32_t bank);
// Ends an armed trial boot: on the bank on trial it clears the trial; on
// the other bank once the boot loader counted a start (the fallback ran)
// it points the boot settings at that one as -S would, clears the trial in
// the same save and reports the fallback, which the caller logs. Before
// that count the trial has not started: one line, nothing written. 0 (also
// when no trial is armed), trial_fell_back, or -1 or the gate's refusal
// after a message with nothing written.
int confirm_trial_boot(BootEnv& env);
void show_versions(const BootEnv& env);
void show_firmware_records(const BootEnv& env);
int show_boot_info(const BootEnv& env);
