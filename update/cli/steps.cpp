#include "update/cli/steps.h"

#include "common/text.h"
#include "update/cli/boot_settings.h"
#include "update/flash/trial_boot.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

// Where a text setting keeps its value before it is stored; `whole` passes
// the value on unchanged.
enum class ValueBuffer { whole, sn, string_value, boot_file };

struct TextSetting {
    int code;
    ValueBuffer buffer;
    int (*store)(BootEnv&, const char*);
    const char* failure;
};

constexpr std::array<TextSetting, 14> text_settings = {{
    {'N', ValueBuffer::sn, set_sn, "update sn faild.\n"},
    {'C', ValueBuffer::string_value, set_bootargs, "update cmdline faild.\n"},
    {opt_bootargs, ValueBuffer::string_value, set_bootargs, "update bootargs failed. \n"},
    {opt_bootcmd, ValueBuffer::string_value, set_bootcmd, "update bootcmd failed. \n"},
    {opt_pri_file, ValueBuffer::boot_file, set_bootfile, "update pri_file faild.\n"},
    {opt_serverip, ValueBuffer::whole, set_serverip, "update tftpd ip address faild.\n"},
    {'E', ValueBuffer::whole, set_ethaddr, "update eth0 mac faild.\n"},
    {opt_eth0_ip, ValueBuffer::whole, set_ipaddr, "update eth0 ip address faild.\n"},
    {opt_eth0_mask, ValueBuffer::whole, set_netmask, "update eth0 netmask faild.\n"},
    {opt_eth0_gw, ValueBuffer::whole, set_gateway, "update eth0 gateway faild.\n"},
    {'W', ValueBuffer::whole, set_wifimac, "update wifi0 mac faild.\n"},
    {opt_wifi0_ip, ValueBuffer::whole, set_wifiip, "update wifi0 ip address faild.\n"},
    {opt_wifi0_mask, ValueBuffer::whole, set_wifinm, "update wifi0 netmask faild.\n"},
    {opt_wifi0_gw, ValueBuffer::whole, set_wifigw, "update wifi0 gateway faild.\n"},
}};

// The value as the setting stores it: cut to its buffer, or unchanged.
const char* setting_value(const TextSetting& s, const char* value, RunState& state)
{
    std::span<char> buf;
    switch (s.buffer) {
    case ValueBuffer::whole:
        return value;
    case ValueBuffer::sn:
        buf = state.sn;
        break;
    case ValueBuffer::string_value:
        buf = state.string_value;
        break;
    case ValueBuffer::boot_file:
        buf = state.boot_file;
        break;
    }
    copy_text(buf, value);
    return buf.data();
}

// strtoul with base 0 as the camera's 32-bit C library computes it, on every
// build: a magnitude past 32 bits gives 0xFFFFFFFF, a minus sign negates
// modulo 2^32. A 64-bit strtoul would wrap 4294967298 round to bank 2.
std::uint32_t number_value(const char* value)
{
    while (std::isspace(static_cast<unsigned char>(*value)))
        ++value;
    const bool negative = *value == '-';
    if (*value == '-' || *value == '+')
        ++value;
    if (!std::isdigit(static_cast<unsigned char>(*value)))
        return 0;
    errno = 0;
    unsigned long long magnitude = std::strtoull(value, nullptr, 0);
    if (errno == ERANGE || magnitude > UINT32_MAX)
        return UINT32_MAX;
    const auto number = static_cast<std::uint32_t>(magnitude);
    return negative ? 0u - number : number;
}

// A store's result as a step's: a refusal passes through, a failure is
// reported in the option's words.
int stored(int result, const char* failure)
{
    if (result == 0 || is_setting_refusal(result))
        return result;
    std::fputs(failure, stderr);
    return step_failed;
}

int confirm(RunState& state, BootEnv& env)
{
    const int r = confirm_trial_boot(env);
    if (r == trial_fell_back)
        state.trial_fell_back = true;
    if (r == trial_fell_back || r == 0)
        return r;
    return stored(r, "confirm trial boot failed.\n");
}

} // namespace

int run_step(const Step& step, RunState& state, BootEnv& env)
{
    for (const TextSetting& s : text_settings) {
        if (s.code == step.code)
            return stored(s.store(env, setting_value(s, step.value, state)), s.failure);
    }

    switch (step.code) {
    case opt_help:
        std::printf("Trevisk update version: %s\n", update_version);
        print_usage();
        return 0;
    case 'v':
        show_versions(env);
        return 0;
    case opt_show:
        (void)show_boot_info(env);
        return 0;
    case 'S':
        return stored(switch_system(env, number_value(step.value)), "switch system faild.\n");
    case 'D':
        return stored(set_bootdelay(env, static_cast<std::uint8_t>(number_value(step.value))),
                      "update bootdelay faild.\n");
    case opt_confirm:
        return confirm(state, env);
    default:
        // The actions, and --auto_boot, --auto_dl and --pri_addr, which are
        // accepted but have no variable to store.
        return 0;
    }
}
