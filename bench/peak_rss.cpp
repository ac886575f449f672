// Runs a program and reports its peak resident memory (the kernel's
// high-water mark, ru_maxrss) on standard error as "peak RSS <n> KiB".
// The child starts as a fork of this small program, so the figure is the
// program's own whenever it grows past this one's few hundred KiB.
//
//   peak_rss PROGRAM [ARG]...
//
// Exit status: the program's, 127 when it cannot be started.
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: peak_rss PROGRAM [ARG]...\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("peak_rss: fork");
        return 127;
    }
    if (pid == 0) {
        ::execvp(argv[1], argv + 1);
        std::perror("peak_rss: exec");
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) {
        std::perror("peak_rss: wait");
        return 127;
    }
    std::fprintf(stderr, "peak RSS %ld KiB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
