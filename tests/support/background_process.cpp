#include "tests/support/background_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

extern char** environ;

// Every failure returns with the pipes closed and running_ not set, so callers must ask started()
// first.
BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                     bool close_stdin, const std::string& stdin_path)
{
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these descriptors out of other children; the copies dup2 makes as 1 and
    // 2 do not inherit the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return;
    }

    // The current environment, with the variables of `env` replacing theirs.
    std::vector<std::string> strings(env.begin(), env.end());
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        // The name keeps its '=', so an own "PATH=" does not replace a "PATHS=" entry.
        std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& own : env)
            replaced = replaced || own.starts_with(name);
        if (!replaced)
            strings.emplace_back(entry);
    }
    // Holds pointers into strings, which must not grow from here on.
    std::vector<char*> envp;
    for (auto& s : strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = program_command(argv);
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_stdin)
        posix_spawn_file_actions_addclose(&actions, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                         O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would never report end of file and wait
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return;
    }
    pid_ = pid;
    running_ = true;
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

BackgroundProcess::~BackgroundProcess()
{
    // With no time left, a child still holding its output open is killed after the first read,
    // then reaped.
    if (running_)
        wait(0ms);
}

bool BackgroundProcess::signal(int signo) const
{
    return running_ && kill(pid_, signo) == 0;
}

bool BackgroundProcess::stopped() const
{
    if (!running_)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
    char stat[512] = {};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    close(fd);
    // "pid (comm) STATE ...": the command name may hold blanks and parentheses.
    const char* end = n > 0 ? std::strrchr(stat, ')') : nullptr;
    // The search from the right copes with a name such as "a) b". T is stopped by a signal, t by a
    // tracer.
    return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

const std::string& BackgroundProcess::out()
{
    read_some(0);
    return out_;
}

// False only once both pipes are closed; true may also mean that the time ran out with nothing
// read.
bool BackgroundProcess::read_some(int timeout_ms)
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    if (poll(fds, 2, timeout_ms) <= 0)
        return true;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
        // A hang-up is read too: data may still be waiting, and only a read of 0 closes the pipe.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        int& fd = i == 0 ? out_fd_ : err_fd_;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    return true;
}

bool BackgroundProcess::wait_for_output(std::string_view text, int count, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_of(out_, text) < count) {
        if (std::chrono::steady_clock::now() >= deadline || !read_some(10))
            return count_of(out_, text) >= count;
    }
    return true;
}

RunResult BackgroundProcess::wait(std::chrono::milliseconds timeout)
{
    RunResult r;
    if (!running_)
        return r;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool killed = false;
    // Reading goes on after the kill, so output written before it is kept.
    while (read_some(10)) {
        if (!killed && std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            killed = true;
        }
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    running_ = false;
    // A death by signal is told as a shell does: SIGTERM, 15, gives 143.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = out_;
    r.err = err_;
    return r;
}

RunResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    BackgroundProcess process(argv, env);
    if (!process.started())
        return {};
    return process.wait(std::chrono::minutes(10));
}

RunResult run_program_fed(const std::vector<std::string>& argv, const std::vector<std::uint8_t>& input,
                          const std::vector<std::string>& env)
{
    std::string dir = "/tmp/fed.XXXXXX";
    if (!mkdtemp(dir.data()))
        return {};
    const std::string fifo = dir + "/stdin";
    RunResult r;
    if (mkfifo(fifo.c_str(), 0600) == 0) {
        // The child opens its standard input before it runs: a reader held
        // here lets neither side wait for the other.
        const int keep = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        BackgroundProcess process(argv, env, false, fifo);
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (keep >= 0)
            close(keep);
        // A reader that ends early is EPIPE here, not the test's end.
        void (*old_handler)(int) = std::signal(SIGPIPE, SIG_IGN);
        for (std::size_t done = 0; writer >= 0 && done < input.size();) {
            pollfd pf{writer, POLLOUT, 0};
            if (poll(&pf, 1, 100) <= 0)
                continue;
            const ssize_t n = write(writer, input.data() + done, input.size() - done);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (writer >= 0)
            close(writer);
        r = process.started() ? process.wait(std::chrono::minutes(10)) : RunResult{};
        std::signal(SIGPIPE, old_handler);
        unlink(fifo.c_str());
    }
    rmdir(dir.c_str());
    return r;
}

std::vector<std::string> program_command(const std::vector<std::string>& argv)
{
    std::vector<std::string> command;
    std::string_view emulator = PROGRAM_EMULATOR;
    while (!emulator.empty()) {
        auto word_end = emulator.find(' ');
        // A space at the front gives word_end 0 and no word, so repeated spaces are skipped. An
        // empty emulator leaves argv unchanged.
        if (word_end != 0)
            command.emplace_back(emulator.substr(0, word_end));
        emulator.remove_prefix(word_end == std::string_view::npos ? emulator.size() : word_end + 1);
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked before the deadline, so even a zero timeout tests once.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int count_of(std::string_view haystack, std::string_view text)
{
    int n = 0;
    // An empty text would match without advancing, and the loop would not end. Matches do not
    // overlap: "aa" occurs once in "aaa".
    if (text.empty())
        return 0;
    for (auto at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size()))
        ++n;
    return n;
}
