#pragma once

#include <map>
#include <string>

// A small stand-in for the boot loader's shell, enough to see what a boot
// command would boot: commands split at unquoted ';', words at blanks,
// single quotes keep everything up to the next quote as it is, $name and
// ${name} are replaced outside them. It knows setenv, run, nand read and
// bootm; anything else is an error.
struct BootOutcome {
    bool booted = false;
    std::string kernel;   // partition that nand read loaded at bootm's address
    std::string bootargs; // bootargs when bootm ran
    std::string error;    // why it did not boot
};

BootOutcome run_boot_script(const std::string& script, std::map<std::string, std::string> env);
