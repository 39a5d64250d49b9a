// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the zsh completion of ogvmill (the `_ogvmill` function file) from the parser's own
// tables, so it offers exactly the options the program takes: the names and whether they take
// an argument from the option table, what the argument completes to from the kinds below and
// the preset table, the descriptions from the first line of each option's usage entry.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "options.h"
#include "presets.h"
#include "usage.h"

namespace {

// Options whose argument is a file or a listed word; every other argument is a free value.
const std::map<std::string, std::string> argument_kinds = {
    {"output", "file"},      {"first-pass", "file"},
    {"second-pass", "file"}, {"subtitles", "file"},
    {"pid", "file"},         {"frontendfile", "file"},
    {"preset", "preset"},    {"subtitles-encoding", "encoding"},
};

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

std::string argument_action(const std::string &long_name) {
    const auto kind = argument_kinds.find(long_name);
    const std::string k = kind == argument_kinds.end() ? "value" : kind->second;
    if (k == "file") return ":file:_files";
    if (k == "encoding") return ":encoding:_ogvmill_encodings";
    if (k == "preset") {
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
    auto add = [&](const std::string &name, int has_arg, const std::string &long_name) {
        std::string entry = name;
        // getopt takes "-xVALUE" and "-x VALUE", "--name=VALUE" and "--name VALUE"; an
        // optional argument only joined, and that one (--help's) is ignored: left out here.
        if (has_arg == required_argument) entry += name.size() == 2 ? "+" : "=";
        // A letter the usage text shows only in its long form takes that one's description.
        auto d = descriptions.find(name);
        if (d == descriptions.end()) d = descriptions.find("--" + long_name);
        entry += bracketed(d == descriptions.end() ? "" : d->second);
        if (has_arg == required_argument) entry += argument_action(long_name);
        entries += "        '" + entry + "' \\\n";
    };
    for (const char *c = option_letters(); *c; ++c) {
        if (*c == ':') continue;
        const int has_arg = c[1] != ':'   ? no_argument
                            : c[2] == ':' ? optional_argument
                                          : required_argument;
        std::string long_name;
        for (const option *o = option_table(); o->name; ++o)
            if (o->val == *c) long_name = o->name;
        add(std::string("-") + *c, has_arg, long_name);
    }
    for (const option *o = option_table(); o->name; ++o)
        add(std::string("--") + o->name, o->has_arg, o->name);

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
