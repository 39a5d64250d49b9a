// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the zsh completion of ogvmill (the `_ogvmill` function file) from the parser's own
// option table, so it offers exactly the options the program takes: the names, whether they take
// an argument and what the argument completes to from the table's entries (and preset names from
// the preset table), the descriptions from the first line of each option's usage entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "cli/options.h"
#include "cli/presets.h"
#include "cli/usage.h"

namespace {

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Option name ("-o", "--output") to the first line of its description in the usage text.
std::map<std::string, std::string> usage_descriptions() {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out) return {};
    print_usage(out);
    fclose(out);
    std::map<std::string, std::string> descriptions;
    std::string pending;  // names whose description is on the next line
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, '\n');
        if (!end) end = p + strlen(p);
        const std::string line(p, end);
        p = *end ? end + 1 : end;
        if (line == "Examples:") break;
        const size_t indent = line.find_first_not_of(' ');
        const bool names_line = indent != std::string::npos && indent < 10 && line[indent] == '-' &&
                                line.size() > indent + 1 && line[indent + 1] != ' ';
        if (!names_line) {
            if (!pending.empty() && !trim(line).empty()) {
                for (size_t i = 0, j; i < pending.size(); i = j + 1) {
                    j = pending.find(' ', i);
                    if (j == std::string::npos) j = pending.size();
                    descriptions[pending.substr(i, j - i)] = trim(line);
                }
            }
            pending.clear();
            continue;
        }
        const size_t gap = line.find("  ", indent);
        const std::string names = line.substr(indent, gap - indent);
        const std::string description = gap == std::string::npos ? "" : trim(line.substr(gap));
        pending.clear();
        for (size_t i = 0, j; i < names.size(); i = j + 1) {
            j = names.find_first_of(", ", i);
            if (j == std::string::npos) j = names.size();
            const std::string word = names.substr(i, j - i);
            if (word.size() < 2 || word[0] != '-') continue;
            if (description.empty())
                pending += (pending.empty() ? "" : " ") + word;
            else
                descriptions[word] = description;
        }
    }
    free(text);
    return descriptions;
}

// A description inside a single-quoted _arguments entry: brackets and colons are escaped for
// _arguments, the quote for the shell.
std::string bracketed(std::string description) {
    // The first line of a longer text: its trailing comma or full stop goes.
    while (!description.empty() && strchr(",;.", description.back())) description.pop_back();
    if (description.empty()) return "";
    std::string s = "[";
    for (char c : description) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') s += '\\';
        if (c == '\'')
            s += "'\\''";
        else
            s += c;
    }
    return s + "]";
}

// What a required argument completes to.
std::string argument_action(option_argument kind) {
    if (kind == option_argument::file) return ":file:_files";
    if (kind == option_argument::encoding) return ":encoding:_ogvmill_encodings";
    if (kind == option_argument::preset) {
        std::string words;
        for (int i = 0; preset_name(i); ++i) words += std::string(preset_name(i)) + " ";
        return ":preset:(" + words + "info)";
    }
    return ":value: ";
}

const char header[] =
    "#compdef ogvmill\n"
    "# SPDX-License-Identifier: GPL-2.0-or-later\n"
    "# zsh completion for ogvmill, generated from its option table at build time.\n"
    "\n"
    "# iconv's encodings, matched whatever the case.\n"
    "_ogvmill_encodings() {\n"
    "    local -a names\n"
    "    names=(${(f)\"$(iconv -l 2>/dev/null | tr ',' '\\n' |\n"
    "        sed 's/[[:space:]]//g; s,//$,,; /^$/d')\"})\n"
    "    _wanted encodings expl encoding compadd -M 'm:{a-zA-Z}={A-Za-z}' -a names\n"
    "}\n"
    "\n"
    "# Inputs are files; before \"--\" a word starting with \"-\" is an option to the program.\n"
    "_ogvmill_inputs() {\n"
    "    local dashes=${words[(I)--]}\n"
    "    [[ $PREFIX == -* ]] && (( dashes == 0 || dashes >= CURRENT )) && return 1\n"
    "    _files\n"
    "}\n"
    "\n"
    "_ogvmill() {\n"
    "    _arguments -s -S \\\n";

const char footer[] =
    "        '*:input:_ogvmill_inputs'\n"
    "}\n"
    "\n"
    "# Autoloaded from fpath the file is the completion function; sourced, it registers it.\n"
    "if [[ $zsh_eval_context[-1] == loadautofunc ]]; then\n"
    "    _ogvmill \"$@\"\n"
    "else\n"
    "    compdef _ogvmill ogvmill\n"
    "fi\n";

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const std::map<std::string, std::string> descriptions = usage_descriptions();
    std::string entries;
    auto add = [&](const std::string &name, const option_entry &o) {
        // getopt takes "-xVALUE" and "-x VALUE", "--name=VALUE" and "--name VALUE"; an
        // optional argument only joined, and that one (--help's) is ignored: left out here.
        const bool takes_value =
            o.argument != option_argument::none && o.argument != option_argument::optional;
        std::string entry = name;
        if (takes_value) entry += name.size() == 2 ? "+" : "=";
        // A letter the usage text shows only in its long form takes that one's description.
        auto d = descriptions.find(name);
        if (d == descriptions.end() && o.name) d = descriptions.find(std::string("--") + o.name);
        entry += bracketed(d == descriptions.end() ? "" : d->second);
        if (takes_value) entry += argument_action(o.argument);
        entries += "        '" + entry + "' \\\n";
    };
    for (const option_entry *o = option_entries(); o->apply; ++o)
        if (o->letter) add(std::string("-") + o->letter, *o);
    for (const option_entry *o = option_entries(); o->apply; ++o)
        if (o->name) add(std::string("--") + o->name, *o);

    FILE *out = fopen(argv[1], "w");
    if (!out) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    fputs(header, out);
    fputs(entries.c_str(), out);
    fputs(footer, out);
    if (fclose(out) != 0) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    return 0;
}
