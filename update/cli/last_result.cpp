#include "update/cli/last_result.h"

#include "platform/outside_file.h"
#include "platform/unit_path.h"
#include "update/cli/result_log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

LastResult read_last_result()
{
    LastResult result;
    std::array<char, 512> log{};
    const platform::OutsideFile file = platform::open_outside_file(platform::unit_path(result_log_path).c_str());
    result.not_regular = file.kind;
    if (!file.fd.valid() || ::read(file.fd.get(), log.data(), log.size()) != static_cast<ssize_t>(log.size()))
        return result;
    std::array<char, 257> code_text{};
    std::copy_n(log.begin(), 256, code_text.begin());
    if (std::sscanf(code_text.data(), "%ld", &result.code) != 1)
        return result;
    std::size_t length = strnlen(log.data() + 256, 256);
    if (length > 0 && log[256 + length - 1] == '\n')
        --length;
    std::copy_n(log.begin() + 256, length, result.text.begin());
    result.whole = true;
    return result;
}

bool update_interrupted(int marked, const LastResult& log)
{
    return marked != 0 && (!log.whole || log.code == 0);
}
