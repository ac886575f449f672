#pragma once

#include <string>
#include <utility>
#include <vector>

// argv for an in-process call: "update" and the arguments, then a null
// pointer.
struct CommandLine {
    explicit CommandLine(std::vector<std::string> args) : text(std::move(args))
    {
        text.insert(text.begin(), "update");
        for (std::string& a : text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }

    std::vector<std::string> text;
    std::vector<char*> argv;
};
