// README.md's tables of result codes against the program's own table: the
// same codes, each with its exit status and its exact text.

#include "update/cli/result_log.h"
#include "update/trust/unit_trust.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Codes whose log text the refusing step writes, not the table: README
// gives the text with its variable parts in capitals, or none.
struct StepText {
    std::int32_t code;
    const char* text;
};
constexpr std::array<StepText, 4> step_texts = {{
    {trust::image_refused, "Image PATH refused: REASON"},
    {-15, nullptr}, // acceptance rules: platform or flash part
    {-16, nullptr}, // acceptance rules: the unit's parts and variants
    {-19, nullptr}, // chipinfo cannot be read
}};

constexpr std::string_view section = "### Result codes";

// One row of a README table whose first two columns are the code and its
// exit status.
struct Row {
    int line;
    bool in_section; // below the section heading, before the next one
    std::int32_t code;
    std::string status;
    bool has_text_column;
    std::optional<std::string> text; // the first quoted text of that column
};

std::string read_readme()
{
    std::string text;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(README_PATH, "r"), std::fclose);
    if (!f)
        return text;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), f.get())) > 0)
        text.append(buffer.data(), n);
    return text;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The cells of "| a | b | c |".
std::vector<std::string_view> cells(std::string_view line)
{
    std::vector<std::string_view> out;
    line = trim(line);
    if (!line.starts_with('|') || !line.ends_with('|') || line.size() < 2)
        return out;
    line = line.substr(1, line.size() - 2);
    for (std::size_t at = 0;;) {
        const std::size_t bar = line.find('|', at);
        out.push_back(trim(line.substr(at, bar - at)));
        if (bar == std::string_view::npos)
            return out;
        at = bar + 1;
    }
}

std::optional<std::int32_t> code_of(std::string_view cell)
{
    const std::string text(cell);
    char* end = nullptr;
    const long code = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
        return std::nullopt;
    return static_cast<std::int32_t>(code);
}

std::optional<std::string> first_quoted(std::string_view cell)
{
    const std::size_t open = cell.find('"');
    const std::size_t close = open == std::string_view::npos ? open : cell.find('"', open + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::string(cell.substr(open + 1, close - open - 1));
}

std::vector<Row> readme_rows(std::string_view readme)
{
    std::vector<Row> rows;
    bool in_section = false;
    bool in_table = false;
    bool has_text_column = false;
    int number = 0;
    for (std::size_t at = 0; at < readme.size(); ++number) {
        const std::size_t end = std::min(readme.find('\n', at), readme.size());
        const std::string_view line = readme.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("### ") || line.starts_with("## "))
            in_section = line == section;
        const std::vector<std::string_view> c = cells(line);
        if (c.empty()) {
            in_table = false;
            continue;
        }
        if (c.size() >= 3 && c[0] == "Code" && (c[1] == "Status" || c[1] == "Exit status")) {
            in_table = true;
            has_text_column = c[2].starts_with("Result log text");
            continue;
        }
        const std::optional<std::int32_t> code = in_table ? code_of(c[0]) : std::nullopt;
        if (!code)
            continue;
        rows.push_back({number + 1, in_section, *code, std::string(c[1]), has_text_column,
                        has_text_column ? first_quoted(c[2]) : std::nullopt});
    }
    return rows;
}

const ResultText* program_text(std::int32_t code)
{
    const std::span<const ResultText> table = result_text_table();
    const auto it = std::find_if(table.begin(), table.end(), [&](const ResultText& r) { return r.code == code; });
    return it == table.end() ? nullptr : &*it;
}

const StepText* step_text(std::int32_t code)
{
    const auto it = std::find_if(step_texts.begin(), step_texts.end(), [&](const StepText& s) { return s.code == code; });
    return it == step_texts.end() ? nullptr : &*it;
}

// What result_message logs for a code, without the line end.
std::string logged_text(std::int32_t code)
{
    std::array<char, 256> message{};
    result_message(code, message);
    std::string text = message.data();
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

// A code with a text must be listed with it, not only as a cause.
bool listed_in_section(const std::vector<Row>& rows, std::int32_t code, bool with_text)
{
    return std::any_of(rows.begin(), rows.end(), [&](const Row& r) {
        return r.in_section && r.code == code && (r.has_text_column || !with_text);
    });
}

class ReadmeResultCodes : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string readme = read_readme();
        ASSERT_FALSE(readme.empty()) << "cannot read " << README_PATH;
        rows = readme_rows(readme);
        ASSERT_TRUE(listed_in_section(rows, 0, true)) << "no table of codes under \"" << section << "\"";
    }

    std::vector<Row> rows;
};

} // namespace

TEST_F(ReadmeResultCodes, EveryCodeOfTheProgramIsListed)
{
    for (const ResultText& r : result_text_table())
        EXPECT_TRUE(listed_in_section(rows, r.code, true)) << "code " << r.code << " (\"" << r.text << "\") is not in README";
    for (const StepText& s : step_texts)
        EXPECT_TRUE(listed_in_section(rows, s.code, s.text != nullptr)) << "code " << s.code << " is not in README";
}

TEST_F(ReadmeResultCodes, EveryListedCodeIsTheProgramsWithItsText)
{
    for (const Row& row : rows) {
        const ResultText* program = program_text(row.code);
        const StepText* step = step_text(row.code);
        if (!row.has_text_column) {
            EXPECT_TRUE(program || step) << "README line " << row.line << ": code " << row.code
                                         << " is not one of the program's";
            continue;
        }
        ASSERT_TRUE(row.text) << "README line " << row.line << ": code " << row.code << " has no quoted text";
        // A code with no text of its own is logged as ErrCode(...).
        const std::string expected = program ? program->text
                                     : step && step->text ? step->text
                                                          : logged_text(row.code);
        EXPECT_EQ(*row.text, expected) << "README line " << row.line << ": code " << row.code;
    }
}

TEST_F(ReadmeResultCodes, ExitStatusIsTheCodeModulo256)
{
    for (const Row& row : rows) {
        const int status = ((row.code % 256) + 256) % 256;
        EXPECT_EQ(row.status, std::to_string(status)) << "README line " << row.line << ": code " << row.code;
    }
}
