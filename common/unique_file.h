#pragma once

#include <cstdio>
#include <memory>

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Owns one stdio stream and closes it when it goes out of scope.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
