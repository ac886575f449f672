#include "update/cli/options.h"

#include "common/held_signals.h"
#include "common/text.h"
#include "update/cli/boot_settings.h"
#include "update/cli/result_log.h"
#include "update/flash/trial_boot.h"
#include "update/flash/update_run.h"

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
    int (*store)(const char*);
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

// A setting the boot-settings gate refused ends the command line there,
// logged with the gate's code. Always false.
bool refuse_setting(int code, RunState& state)
{
    std::array<char, 256> message{};
    result_message(code, message);
    upfw_log_write(code, message.data());
    state.refused = code;
    return false;
}

// Acts on one option; false when a setting failed (its message printed).
bool apply_option(int code, const char* value, RunState& state)
{
    for (const TextSetting& s : text_settings) {
        if (s.code != code)
            continue;
        const int r = s.store(setting_value(s, value, state));
        if (r == 0)
            return true;
        if (is_setting_refusal(r))
            return refuse_setting(r, state);
        std::fputs(s.failure, stderr);
        return false;
    }

    switch (code) {
    case opt_help:
        std::printf("Trevisk update version: %s\n", update_version);
        print_usage();
        return true;
    case 'v':
        show_versions();
        return true;
    case opt_show:
        (void)show_boot_info();
        return true;
    case opt_status:
        state.status = true;
        return true;
    case 'u':
        state.update = true;
        return true;
    case 'a':
        state.analysis = true;
        return true;
    case 'l':
        state.list = true;
        return true;
    case 'S':
        if (const int r = switch_system(number_value(value)); r != 0) {
            if (is_setting_refusal(r))
                return refuse_setting(r, state);
            std::fputs("switch system faild.\n", stderr);
            return false;
        }
        return true;
    case 'D':
        state.boot_delay = static_cast<std::uint8_t>(number_value(value));
        if (set_bootdelay(state.boot_delay) == 0)
            return true;
        std::fputs("update bootdelay faild.\n", stderr);
        return false;
    // These three are converted and kept; they never fail.
    case opt_auto_boot:
        state.auto_boot = static_cast<std::uint8_t>(number_value(value));
        (void)set_auto_boot(state.auto_boot);
        return true;
    case opt_auto_dl:
        state.auto_dl = static_cast<std::uint8_t>(number_value(value));
        (void)set_auto_dl(state.auto_dl);
        return true;
    case opt_pri_addr:
        state.pri_addr = number_value(value);
        (void)set_pri_addr(state.pri_addr);
        return true;
    case opt_confirm:
        switch (const int r = confirm_trial_boot()) {
        case 0:
            return true;
        case trial_fell_back:
            state.trial_fell_back = true;
            return true;
        default:
            if (is_setting_refusal(r))
                return refuse_setting(r, state);
            std::fputs("confirm trial boot failed.\n", stderr);
            return false;
        }
    default:
        return true;
    }
}

} // namespace

RunState::RunState()
{
    copy_text(image_path, default_image_path);
}

int parse_arguments(int argc, char* argv[], RunState& state)
{
    int code;
    while ((code = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1) {
        if (code == '?') {
            std::fputs("Error: Unknow option\n", stderr);
            state.parse_error = true;
            break;
        }
        if (!apply_option(code, optarg, state))
            state.parse_error = true;
        if (state.refused)
            return state.refused;
        // A signal held through that option's save: none after it is applied.
        if (held_signals::interrupted())
            return run_interrupted;
    }
    if (state.parse_error) {
        print_usage();
        return option_error_exit;
    }

    if (optind == argc - 1) {
        if (!copy_text(state.image_path, argv[optind])) {
            std::fprintf(stderr, "Image path too long (at most %zu characters): %s\n", image_path_max, argv[optind]);
            return option_error_exit;
        }
        state.image_path_given = true;
    }
    return 0;
}
