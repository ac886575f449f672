#include "tests/support/sim_unit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

SimUnit::SimUnit()
{
    char tmpl[] = "/tmp/simunit.XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir)
        throw std::runtime_error("mkdtemp failed");
    root_ = dir;
    setenv("SIM_ROOT", root_.c_str(), 1);
    for (const char* d : {"/dev", "/proc", "/proc/sys/vm", "/tmp", "/mnt/nand", "/dev/shm", "/var/log", "/etc", "/run"})
        make_dir(d);
    write_file("/proc/sys/vm/drop_caches", "");
}

SimUnit::~SimUnit()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
    unsetenv("SIM_ROOT");
}

std::string SimUnit::path(std::string_view unit_path) const
{
    return root_ + std::string(unit_path);
}

void SimUnit::write_file(std::string_view unit_path, std::string_view content) const
{
    fs::create_directories(fs::path(path(unit_path)).parent_path());
    std::ofstream f(path(unit_path), std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path(unit_path));
}

void SimUnit::write_bytes(std::string_view unit_path, const std::vector<std::uint8_t>& bytes) const
{
    write_file(unit_path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string SimUnit::read_file(std::string_view unit_path) const
{
    std::ifstream f(path(unit_path), std::ios::binary);
    if (!f)
        return {};
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::uint8_t> SimUnit::read_bytes(std::string_view unit_path) const
{
    std::string s = read_file(unit_path);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

bool SimUnit::exists(std::string_view unit_path) const
{
    return fs::exists(path(unit_path));
}

void SimUnit::remove(std::string_view unit_path) const
{
    std::error_code ec;
    fs::remove(path(unit_path), ec);
}

void SimUnit::make_dir(std::string_view unit_path) const
{
    fs::create_directories(path(unit_path));
}

void SimUnit::add_nand(int n, std::uint32_t size, std::uint32_t erasesize, std::uint32_t writesize,
                       std::uint32_t oobsize, std::string_view extra) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_file(dev, std::string(size, '\xFF'));
    write_file(dev + ".geometry", "type=nand\nwritesize=" + std::to_string(writesize) +
                                      "\noobsize=" + std::to_string(oobsize) +
                                      "\nerasesize=" + std::to_string(erasesize) + "\n" + std::string(extra));
}

void SimUnit::add_nor(int n, std::uint32_t size, std::uint32_t erasesize) const
{
    std::string dev = "/dev/mtd" + std::to_string(n);
    write_file(dev, std::string(size, '\xFF'));
    write_file(dev + ".geometry", "type=nor\nwritesize=1\noobsize=0\nerasesize=" + std::to_string(erasesize) + "\n");
}

namespace {

void drain(int out_fd, int err_fd, std::string& out, std::string& err)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
        }
    }
}

} // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return r;

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    for (const auto& e : env) {
        std::string name = e.substr(0, e.find('='));
        std::erase_if(env_strings, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
        env_strings.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc == 0)
        drain(out_pipe[0], err_pipe[0], r.out, r.err);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (rc != 0)
        return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}
