#!/bin/sh
# man-page.sh [-r RESULTS_SOURCE] PAGE [COMMAND...]
#
# Checks one manual page: mandoc's and groff's checkers must have nothing
# to say about it, it must have the usual sections, every option in the
# usage text of COMMAND --help must appear in it, and every option it
# defines must be in that usage text. With -r, every result text of the
# table in RESULTS_SOURCE must appear in it too. COMMAND runs with SIM_ROOT
# set to an empty directory, so a -sim program can print its usage.
set -eu

results=
if [ "${1:-}" = -r ]; then
    results=$2
    shift 2
fi
page=$1
shift

fail=0
problem() {
    echo "$page: $*" >&2
    fail=1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if ! command -v mandoc >/dev/null; then
    echo "mandoc not found (Debian: mandoc; scripts/deps.sh installs it)" >&2
    exit 1
fi
if ! command -v groff >/dev/null; then
    echo "groff not found (Debian: groff-base)" >&2
    exit 1
fi

# Every message of either checker counts, style hints included.
if ! mandoc -Tlint -Wstyle "$page" >"$tmp/lint" 2>&1 || [ -s "$tmp/lint" ]; then
    cat "$tmp/lint" >&2
    problem "mandoc -Tlint reports the above"
fi
groff -man -t -ww -z "$page" >"$tmp/groff" 2>&1 || true
if [ -s "$tmp/groff" ]; then
    cat "$tmp/groff" >&2
    problem "groff -ww reports the above"
fi

for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
    grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || problem "no section $section"
done

# The page as a reader sees it, one paragraph a line: no line breaks
# inside a word, no bold or underline.
mandoc -Tascii -Owidth=1000 "$page" | sed 's/.\x08//g' >"$tmp/text"

# An option is a - or -- word that starts with a letter and stands alone.
options_in() {
    grep -oE -e '(^|[^[:alnum:]_-])--?[[:alpha:]][[:alnum:]_-]*' "$1" | sed 's/^[^-]*//' | sort -u
}
shows() {
    grep -qE -e "(^|[^[:alnum:]_-])$1(\$|[^[:alnum:]_-])" "$tmp/text"
}

if [ $# -gt 0 ]; then
    mkdir "$tmp/unit"
    if ! SIM_ROOT=$tmp/unit "$@" --help >"$tmp/usage" 2>"$tmp/usage.err"; then
        cat "$tmp/usage.err" >&2
        problem "$* --help failed"
    fi
    options_in "$tmp/usage" >"$tmp/usage-options"
    [ -s "$tmp/usage-options" ] || problem "no options in the usage text of $*"
fi
: >>"$tmp/usage-options"
while read -r option; do
    shows "$option" || problem "option $option of the usage text is not in the page"
done <"$tmp/usage-options"

# The options the page defines: the tags of its OPTIONS section, such as
# "-S id, --system id" or "--show Print ...".
sed -n '/^OPTIONS$/,/^[A-Z]/p' "$tmp/text" |
    sed -nE 's/^       (--?[[:alpha:]][[:alnum:]_-]*)( [^ ,]+)?(, (--?[[:alpha:]][[:alnum:]_-]*))?.*/\1 \4/p' |
    tr ' ' '\n' | sed '/^$/d' | sort -u >"$tmp/page-options"
while read -r option; do
    grep -qxF -e "$option" "$tmp/usage-options" || problem "option $option is not in the program's usage text"
done <"$tmp/page-options"

if [ -n "$results" ]; then
    sed -n '/result_texts = {{/,/}};/p' "$results" | grep -oE '"[^"]+"' | tr -d '"' >"$tmp/results"
    [ -s "$tmp/results" ] || problem "no result texts found in $results"
    while read -r text; do
        grep -qF -e "\"$text\"" "$tmp/text" || problem "result text \"$text\" is not in the page"
    done <"$tmp/results"
fi

exit $fail
