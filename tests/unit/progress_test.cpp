#include "update/cli/progress.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    explicit Pipe(int flags = 0) { EXPECT_EQ(::pipe2(fds, flags), 0); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int read_end() const { return fds[0]; }
    int write_end() const { return fds[1]; }
    std::string available() const
    {
        std::string text;
        const int flags = ::fcntl(fds[0], F_GETFL);
        ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        ::fcntl(fds[0], F_SETFL, flags);
        return text;
    }
};

struct ProgressFdTest : ::testing::Test {
    void TearDown() override { ::unsetenv("UPFW_PROGRESS_FD"); }
};

} // namespace

// The caller's descriptor is used as it is: its file status flags (shared
// with the caller) stay, and only this process's close-on-exec flag is set,
// so the commands the tool runs never inherit it.
TEST_F(ProgressFdTest, DescriptorIsKeptFromCommandsAndOtherwiseLeftAlone)
{
    Pipe pipe(O_NONBLOCK);
    const int status_flags = ::fcntl(pipe.write_end(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write_end(), F_GETFD) & FD_CLOEXEC, 0);
    ::setenv("UPFW_PROGRESS_FD", std::to_string(pipe.write_end()).c_str(), 1);

    const ProgressFd found = progress_fd_from_env();
    EXPECT_EQ(found.fd, pipe.write_end());
    EXPECT_EQ(found.refused, nullptr);
    EXPECT_NE(::fcntl(pipe.write_end(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(::fcntl(pipe.write_end(), F_GETFL), status_flags);
}

TEST_F(ProgressFdTest, UnsetOrEmptyIsNoDescriptorAndNoWarning)
{
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        if (value)
            ::setenv("UPFW_PROGRESS_FD", value, 1);
        else
            ::unsetenv("UPFW_PROGRESS_FD");
        const ProgressFd found = progress_fd_from_env();
        EXPECT_EQ(found.fd, -1);
        EXPECT_EQ(found.refused, nullptr);
    }
}

// A reader that stops reading never holds the run: with its pipe full a
// line is dropped, and the lines after it arrive once there is room again.
TEST_F(ProgressFdTest, FullPipeDropsLinesInsteadOfWaiting)
{
    Pipe pipe;
    const int flags = ::fcntl(pipe.write_end(), F_GETFL);
    ::fcntl(pipe.write_end(), F_SETFL, flags | O_NONBLOCK);
    const std::vector<char> block(4096, 'x');
    std::size_t filled = 0;
    ssize_t n;
    while ((n = ::write(pipe.write_end(), block.data(), block.size())) > 0)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    ::fcntl(pipe.write_end(), F_SETFL, flags); // blocking again, as a caller would leave it

    Progress progress(pipe.write_end(), 100);
    progress.begin({PassKind::verify, 2, "ker", 100});
    EXPECT_EQ(pipe.available().size(), filled) << "the line met a full pipe";

    const std::uint8_t data[50] = {};
    progress.bytes(data);
    EXPECT_EQ(pipe.available(), "verify ker 50 100 50\n");
    EXPECT_EQ(progress.end(true), 0);
    EXPECT_EQ(pipe.available(), "verify ker 100 100 99\n");
}

// The signature's check is a step of its own whose bytes count toward the
// run's percentage; one that fails gets no line at its size.
TEST_F(ProgressFdTest, SignatureCheckIsAStepOfTheRun)
{
    Pipe pipe;
    const std::uint8_t data[100] = {};
    for (bool passed : {true, false}) {
        SCOPED_TRACE(passed ? "passed" : "refused");
        Progress progress(pipe.write_end(), 400);
        progress.begin({PassKind::signature, -1, "image", 200});
        progress.bytes(data);
        EXPECT_EQ(progress.end(passed), 0);
        if (passed)
            progress.begin({PassKind::verify, 2, "ker", 200});
        EXPECT_EQ(pipe.available(), std::string("signature image 0 200 0\n"
                                                "signature image 100 200 25\n") +
                                        (passed ? "signature image 200 200 50\nverify ker 0 200 50\n" : ""));
    }
}
