#include "update/flash/tool_file.h"

#include "common/text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

namespace {

constexpr const char* tool_dir = "/mnt/nand/doz2";

void report(ToolFile::Messages messages, const char* step)
{
    if (messages == ToolFile::Messages::output_step)
        std::perror(step);
    std::perror("Read tool failed!!!!");
}

} // namespace

ToolFile::ToolFile() : path_(platform::unit_path(tool_file_path)) {}

int ToolFile::open(Messages messages)
{
    std::printf("Create file: %s \n", tool_file_path);
    messages_ = messages;
    copy_.reset();
    if (messages == Messages::output_step && !path_.text[0]) {
        std::fputs("Please check outfile\n", stderr);
        std::perror("Read tool failed!!!!");
        return -1;
    }
    // The copy is placed only at the end of the run: a place it could
    // never take is refused now, before anything is written.
    if (struct stat st; ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        report(messages, "write output imager");
        return -1;
    }
    copy_.emplace(path_.c_str(), platform::placed_file_mode);
    if (!copy_->valid()) {
        report(messages, "open output imager");
        return -1;
    }
    return 0;
}

int ToolFile::place()
{
    if (!copy_)
        return 0;
    if (copy_->commit() != 0) {
        report(messages_, "write output imager");
        return -1;
    }
    copy_.reset();
    return 0;
}

void make_tool_dir() { (void)make_dirs(platform::unit_path(tool_dir).c_str()); }

int make_dirs(const char* path)
{
    if (!path)
        return -1;
    std::array<char, 256> copy{};
    // A cut-off path would create directories nobody asked for.
    if (!copy_text(copy, path))
        return -1;

    auto ensure_dir = [](const char* dir) {
        struct stat st;
        if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        return ::mkdir(dir, 0775) == 0 ? 0 : -1;
    };
    for (char* p = copy.data() + 1; *p; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        int r = ensure_dir(copy.data());
        *p = '/';
        if (r != 0)
            return -1;
    }
    return ensure_dir(copy.data());
}
