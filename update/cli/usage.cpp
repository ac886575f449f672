/*
 * Prints the help from option_table, so a new entry there appears without a change here.
 */
#include "update/cli/options.h"

#include <cstdio>

namespace {

bool is_letter(int code)
{
    return (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
}

} // namespace

void print_usage()
{
    std::printf("Usage:\n  update [OPTION] upfw_file \n  Writes to the specified MTD device.\n\n");
    for (const OptionEntry& o : option_table) {
        // Three spaces take the place of "-v " to keep the long names aligned.
        if (is_letter(o.code))
            std::printf("-%c ", o.code);
        else
            std::printf("   ");
        std::printf("--%s", o.name);
        if (o.usage_word[0] != '\0')
            std::printf(" [%s]", o.usage_word);
        std::printf("\t%s\n", o.help);
    }
    std::printf("\n");
}
