#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <getopt.h>
#include <span>

// One row of update's option table: getopt_long's view and the usage line.
struct OptionEntry {
    const char* name;       // long name
    int has_arg;            // no_argument or required_argument
    int code;               // short letter, or an internal number for long-only options
    const char* usage_word; // empty when the option takes no argument
    const char* help;
};

// Codes of the long-only options.
enum OptionCode : int {
    opt_help = 0,
    opt_show = 2,
    opt_bootargs = 3,
    opt_bootcmd = 4,
    opt_auto_dl = 5,
    opt_auto_boot = 6,
    opt_pri_addr = 7,
    opt_pri_file = 8,
    opt_serverip = 20,
    opt_eth0_ip = 22,
    opt_eth0_mask = 23,
    opt_eth0_gw = 24,
    opt_wifi0_ip = 26,
    opt_wifi0_mask = 27,
    opt_wifi0_gw = 28,
    opt_confirm = 29,
    opt_status = 30,
};

// The order is the order of the usage list, --confirm and --status last.
inline constexpr std::array<OptionEntry, 27> option_table = {{
    {"help", no_argument, opt_help, "", "display this help and exit"},
    {"version", no_argument, 'v', "", "output version information and exit"},
    {"show", no_argument, opt_show, "", "Show Trevisk uboot information "},
    {"upfw", no_argument, 'u', "", "Update Trevisk upgrade images"},
    {"analysis", no_argument, 'a', "", "Analysis Trevisk upgrade images"},
    {"list", no_argument, 'l', "", "List upgrade image information"},
    {"system", required_argument, 'S', "id", "Switch Trevisk System"},
    {"sn", required_argument, 'N', "sn", "Update Trevisk uboot SN "},
    {"cmdline", required_argument, 'C', "str", "Update Trevisk uboot cmdline "},
    {"bootargs", required_argument, opt_bootargs, "str", "Update Trevisk uboot bootargs "},
    {"bootcmd", required_argument, opt_bootcmd, "str", "Update Trevisk uboot bootcmd "},
    {"delay", required_argument, 'D', "digit", "Update Trevisk uboot bootdelay "},
    {"auto_boot", required_argument, opt_auto_boot, "digit", "Update Trevisk uboot load linux from nandflash or no "},
    {"auto_dl", required_argument, opt_auto_dl, "digit", "Update Trevisk uboot load linux from network or no "},
    {"pri_addr", required_argument, opt_pri_addr, "hex", "Update Trevisk uboot pri_addr "},
    {"pri_file", required_argument, opt_pri_file, "str", "Update Trevisk updated file name(32bytes) "},
    {"serverip", required_argument, opt_serverip, "ip", "Update Trevisk uboot tftpd server ip "},
    {"eth0_mac", required_argument, 'E', "MAC", "Update Trevisk uboot eth0 MAC "},
    {"eth0_ip", required_argument, opt_eth0_ip, "ip", "Update Trevisk uboot eth0 lan ip "},
    {"eth0_mask", required_argument, opt_eth0_mask, "ip", "Update Trevisk uboot eth0 lan mask "},
    {"eth0_gw", required_argument, opt_eth0_gw, "ip", "Update Trevisk uboot eth0 lan gw "},
    {"wifi0_mac", required_argument, 'W', "MAC", "Update Trevisk uboot wifi0 MAC "},
    {"wifi0_ip", required_argument, opt_wifi0_ip, "ip", "Update Trevisk uboot wifi0 ip "},
    {"wifi0_mask", required_argument, opt_wifi0_mask, "ip", "Update Trevisk uboot wifi0 mask"},
    {"wifi0_gw", required_argument, opt_wifi0_gw, "ip", "Update Trevisk uboot wifi0 gw "},
    {"confirm", no_argument, opt_confirm, "", "Confirm the running bank after a trial boot"},
    {"status", no_argument, opt_status, "", "Print the update status as one JSON object"},
}};

// getopt_long's view of the table, closed by an empty row.
inline constexpr std::array<option, option_table.size() + 1> long_options = [] {
    std::array<option, option_table.size() + 1> table{};
    for (std::size_t i = 0; i < option_table.size(); ++i)
        table[i] = {option_table[i].name, option_table[i].has_arg, nullptr, option_table[i].code};
    return table;
}();

inline constexpr char short_options[] = "?vualS:N:C:D:E:W:";
inline constexpr char update_version[] = "0.1.0.1";
inline constexpr char default_image_path[] = "/dev/shm/updateFM.bin";
// The longest image path taken; a longer one is refused, never cut (a cut
// path names another file).
inline constexpr std::size_t image_path_max = 127;

// One option of the command line as given: its code and its value (in
// argv, which outlives the run), nullptr for an option without one.
struct Step {
    int code = 0;
    const char* value = nullptr;
};

// The most options one command line may give; a longer one is refused
// before anything runs.
inline constexpr std::size_t max_steps = 64;

// What the command line asks for, in its order, up to the first option
// error. Made by the parser without acting on anything; the driver runs it.
struct RunPlan {
    std::array<Step, max_steps> steps{};
    std::size_t count = 0;
    bool too_many = false;     // more than max_steps options: none is kept
    bool option_error = false; // parsing stopped at an unknown option or a missing value
    const char* image_path = nullptr; // the one operand; nullptr with none or more

    std::span<const Step> list() const { return std::span(steps).first(count); }
    bool has(int code) const;
    // Whether any step may write the flash or the boot environment: all but
    // --help, -v, --show, -l and --status.
    bool writes() const;
};

// Scans the command line into plan with getopt_long's error reporting off:
// it prints nothing and changes nothing but getopt's scan (and argv's order,
// as getopt_long permutes it).
void parse_command_line(int argc, char* argv[], RunPlan& plan);

// The option error's report: getopt_long's own diagnostic (scanning the
// command line again, reporting on, up to the error), then
// "Error: Unknow option".
void report_option_error(int argc, char* argv[]);

// What the process exits with after an option error or a refused image path
// (255 to the shell).
inline constexpr int option_error_exit = -1;

// The usage text, on stdout.
void print_usage();
