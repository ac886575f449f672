#include "tests/support/ubi_image.h"

#include "tests/support/sim_unit.h"
#include "tests/support/upgrade_image.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t ubi_header_size = 64;

std::uint32_t align_up(std::uint32_t v, std::uint32_t unit) { return (v + unit - 1) / unit * unit; }

// The tool on PATH or in the sbin folders, which a user's PATH may lack.
std::string find_tool(const char* name)
{
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, colon - at) + "/" + name;
        if (colon > at && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return {};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The tools are this machine's own: started directly, never through the
// emulator that runs a cross build's programs. Their output goes to `log`.
void run_tool(const std::vector<std::string>& argv, const fs::path& log)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "): " + output);
    }
}

} // namespace

std::string ubi_tools_missing()
{
    for (const char* tool : {"mkfs.ubifs", "ubinize"}) {
        if (find_tool(tool).empty())
            return std::string(tool) + " not found: install Debian's mtd-utils to make UBI images";
    }
    return {};
}

UbiImageMaker::UbiImageMaker()
{
    std::string templ = "/tmp/ubi-image.XXXXXX";
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp");
    dir_ = templ;
    root_ = dir_ + "/root";
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/usr/share");
    std::ofstream(root_ + "/etc-issue.txt") << "Camera root filesystem\nmade for the UBI tests\n";
    fs::copy_file("/bin/true", root_ + "/bin/true");
    write_file(root_ + "/zeros", std::vector<std::uint8_t>(200 * 1024, 0));
    write_file(root_ + "/usr/share/large.bin", pattern_bytes(600 * 1024, 7));
}

UbiImageMaker::~UbiImageMaker()
{
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<std::uint8_t> UbiImageMaker::image(const UbiFlash& flash) const
{
    const std::uint32_t subpage = flash.subpage ? flash.subpage : flash.page;
    const std::uint32_t vid = align_up(ubi_header_size, subpage);
    const std::uint32_t leb = flash.peb - align_up(vid + ubi_header_size, flash.page);
    const std::string ubifs = dir_ + "/fs.ubifs";
    const std::string ini = dir_ + "/ubinize.ini";
    const std::string out = dir_ + "/fs.ubi";
    run_tool({find_tool("mkfs.ubifs"), "-r", root_, "-m", std::to_string(flash.page), "-e", std::to_string(leb),
              "-c", "64", "-o", ubifs},
             dir_ + "/tool.log");
    std::ofstream(ini) << "[rootfs]\nmode=ubi\nimage=" << ubifs
                       << "\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_flags=autoresize\n";
    run_tool({find_tool("ubinize"), "-o", out, "-p", std::to_string(flash.peb), "-m", std::to_string(flash.page), "-s",
              std::to_string(subpage), "-Q", std::to_string(flash.image_seq), ini},
             dir_ + "/tool.log");
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
