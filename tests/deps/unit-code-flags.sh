#!/bin/sh
# Fails when a translation unit of the code that runs on the unit is
# compiled without one of the flags given (-fno-exceptions, -fno-rtti), or
# when there is none to check. Reads the build's compile_commands.json (one
# "command" line before its "file" line, as CMake writes it).
# usage: unit-code-flags.sh <compile_commands.json> <source dir> FLAG...
set -u
commands=$1
source_dir=$2
shift 2
flags="$*"

[ -r "$commands" ] || { echo "cannot read $commands"; exit 1; }
awk -v src="$source_dir/" -v flags="$flags" '
    /^ *"command":/ { command = $0 }
    /^ *"file":/ {
        file = $0
        sub(/^ *"file": *"/, "", file)
        sub(/".*$/, "", file)
        if (index(file, src) != 1)
            next
        rel = substr(file, length(src) + 1)
        if (rel !~ /^(common|platform|update|appwatch|libtkstd)\// || rel !~ /\.cpp$/)
            next
        checked++
        n = split(flags, wanted, " ")
        for (i = 1; i <= n; i++) {
            if (index(command " ", " " wanted[i] " ") == 0 && index(command, " " wanted[i] "\"") == 0) {
                print rel ": compiled without " wanted[i]
                bad++
                break
            }
        }
    }
    END {
        if (checked == 0) {
            print "no translation unit of the unit'"'"'s code found"
            exit 1
        }
        if (bad > 0)
            exit 1
        print checked " translation units of the unit'"'"'s code compiled with " flags
    }
' "$commands"
