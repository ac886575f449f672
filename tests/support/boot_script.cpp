/*
 * Runs a boot command line against a small model of variables and loaded partitions, and tells
 * which kernel it would start or why none. run() cuts a script at separators and hands each piece
 * to execute(), which splits it with words() and acts on the first word; a run command leads back
 * into run(). They share one Shell, and a false from run() or execute() stops every level at once,
 * after a boot as well as after an error.
 */
#include "tests/support/boot_script.h"

#include <cctype>
#include <vector>

namespace {

struct Shell {
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> loaded; // load address -> partition
    BootOutcome outcome;
    int depth = 0;

    // Expects i just past the '$' and leaves it after the name, so the caller goes on from there:
    // in ${a}b it ends at the b. An unset name gives an empty string.
    std::string expand_name(const std::string& text, std::size_t& i) const
    {
        std::string name;
        if (i < text.size() && text[i] == '{') {
            for (++i; i < text.size() && text[i] != '}'; ++i)
                name += text[i];
            ++i;
        } else {
            for (; i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'); ++i)
                name += text[i];
        }
        auto v = env.find(name);
        return v == env.end() ? std::string() : v->second;
    }

    // Splits one command into words. False on an unterminated quote.
    bool words(const std::string& command, std::vector<std::string>& out) const
    {
        std::string word;
        bool in_word = false;
        for (std::size_t i = 0; i < command.size();) {
            const char c = command[i];
            if (c == '\'') {
                const std::size_t end = command.find('\'', i + 1);
                if (end == std::string::npos)
                    return false;
                word += command.substr(i + 1, end - i - 1);
                in_word = true;
                i = end + 1;
            } else if (c == '$') {
                ++i;
                // Blanks and quotes in the value are not looked at again, so a variable holding "a
                // b" stays one word, and an empty one still makes an empty word.
                word += expand_name(command, i);
                in_word = true;
            } else if (c == ' ' || c == '\t') {
                if (in_word)
                    out.push_back(word);
                word.clear();
                in_word = false;
                ++i;
            } else {
                word += c;
                in_word = true;
                ++i;
            }
        }
        if (in_word)
            out.push_back(word);
        return true;
    }

    // Runs a script; false when it stopped (booted or failed).
    bool run(const std::string& script)
    {
        // The script itself is level 1, so seven nested run commands pass and the eighth fails;
        // this is what ends a variable that runs itself.
        if (++depth > 8) {
            outcome.error = "run nests too deep";
            return false;
        }
        std::string command;
        bool quoted = false;
        for (std::size_t i = 0; i <= script.size(); ++i) {
            // One ';' is added past the end so that the last command runs without a separator of
            // its own.
            const char c = i < script.size() ? script[i] : ';';
            if (c == '\'')
                quoted = !quoted;
            if ((c == ';' || c == '\n') && !quoted) {
                if (!execute(command))
                    return false;
                command.clear();
            } else {
                command += c;
            }
        }
        if (quoted) {
            outcome.error = "unterminated quote";
            return false;
        }
        --depth;
        return true;
    }

    bool execute(const std::string& command)
    {
        std::vector<std::string> w;
        if (!words(command, w)) {
            outcome.error = "unterminated quote in: " + command;
            return false;
        }
        if (w.empty())
            return true;
        if (w[0] == "setenv" && w.size() >= 2) {
            std::string value;
            for (std::size_t i = 2; i < w.size(); ++i)
                value += (i > 2 ? " " : "") + w[i];
            env[w[1]] = value;
            return true;
        }
        if (w[0] == "run" && w.size() == 2)
            return run(env[w[1]]);
        if (w[0] == "nand" && w.size() == 5 && w[1] == "read") {
            // Addresses are compared as text, so bootm has to spell the address just as nand read
            // did; the size in w[4] is not used.
            loaded[w[2]] = w[3];
            return true;
        }
        if (w[0] == "bootm" && w.size() == 2) {
            if (!loaded.count(w[1])) {
                outcome.error = "bootm of an address nothing was loaded at: " + w[1];
                return false;
            }
            outcome.booted = true;
            outcome.kernel = loaded[w[1]];
            outcome.bootargs = env["bootargs"];
            return false;
        }
        outcome.error = "unknown command: " + command;
        return false;
    }
};

} // namespace

BootOutcome run_boot_script(const std::string& script, std::map<std::string, std::string> env)
{
    Shell shell{std::move(env), {}, {}, 0};
    if (shell.run(script) && !shell.outcome.booted && shell.outcome.error.empty())
        shell.outcome.error = "the script ended without bootm";
    return shell.outcome;
}
