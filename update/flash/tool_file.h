#pragma once

#include "platform/temp_file.h"
#include "platform/unit_path.h"

#include <optional>

// The image's tool entry becomes the unit's tool file. Its bytes are
// copied beside the file's place while the image is read; the copy takes
// the place only once every partition is written and read back, so a run
// that is refused, fails or is cut leaves the old file as it was.
inline constexpr const char* tool_file_path = "/mnt/nand/doz2/DOZ_config.bin";

class ToolFile {
public:
    // How failures are reported: a file install names the output step
    // first, as copying a slice of an image does.
    enum class Messages { plain, output_step };

    ToolFile();

    // Prints "Create file: ..." and opens the copy. 0, or -1 after a message.
    int open(Messages messages);
    int fd() const { return copy_ ? copy_->fd() : -1; }
    // The copy takes the file's place; nothing to do without one. 0, or -1
    // after a message.
    int place();

private:
    platform::UnitPath path_;
    std::optional<platform::TempFile> copy_;
    Messages messages_ = Messages::plain;
};

// Makes the tool file's directory when it is missing.
void make_tool_dir();
// mkdir -p with mode 0775; 0 or -1.
int make_dirs(const char* path);
