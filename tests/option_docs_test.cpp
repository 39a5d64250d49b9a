// SPDX-License-Identifier: GPL-2.0-or-later
// The usage text, the manual page and the bash and zsh completions name exactly the options the
// parser knows; the manual page is clean roff; the completions offer the right words.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "cli/options.h"
#include "cli/presets.h"
#include "cli/usage.h"

namespace {

const std::string MAN_PAGE = std::string(OGVMILL_SOURCE_DIR) + "/doc/ogvmill.1";
const std::string COMPLETION = std::string(OGVMILL_SOURCE_DIR) + "/completions/ogvmill.bash";
const std::string ZSH_COMPLETION = std::string(OGVMILL_BUILD_DIR) + "/_ogvmill";
const std::string ZSH_COMPLETE = std::string(OGVMILL_SOURCE_DIR) + "/tests/zsh_complete.zsh";

struct option_names {
    std::set<std::string> longs;  // without the dashes
    std::set<char> letters;
};

option_names parser_options() {
    option_names n;
    for (const char *p = option_letters(); *p; ++p)
        if (*p != ':') n.letters.insert(*p);
    for (const option *o = option_table(); o->name; ++o) n.longs.insert(o->name);
    return n;
}

// The options a text names: "--name" and "-x" standing as words.
option_names names_in(const std::string &text) {
    static const std::regex long_re(R"((?:^|[\s,\[(|])--([A-Za-z0-9][A-Za-z0-9_-]*))");
    static const std::regex short_re(R"((?:^|[\s,\[(|])-([A-Za-z])(?![A-Za-z0-9_-]))");
    option_names n;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (std::sregex_iterator i(line.begin(), line.end(), long_re), end; i != end; ++i)
            n.longs.insert((*i)[1]);
        for (std::sregex_iterator i(line.begin(), line.end(), short_re), end; i != end; ++i)
            n.letters.insert((*i)[1].str()[0]);
    }
    return n;
}

std::string usage_text() {
    return e2e::printed(print_usage);
}

// Roff source to plain text: "\-" is a dash, font changes and quotes go.
std::string unroff(std::string s) {
    s = std::regex_replace(s, std::regex(R"(\\f[BIRP])"), "");
    s = std::regex_replace(s, std::regex(R"(\\-)"), "-");
    return s;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The words a completion run printed, one a line; the run must succeed quietly.
std::set<std::string> offered_words(const e2e::result &r) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> offered;
    for (const std::string &l : lines_of(r.out))
        if (!l.empty()) offered.insert(l);
    return offered;
}

// The lines of one ".SH" section of the manual page.
std::vector<std::string> man_section(const std::string &name) {
    const std::vector<std::string> lines = lines_of(e2e::slurp(MAN_PAGE));
    std::vector<std::string> section;
    bool in = false;
    for (const std::string &l : lines) {
        if (l.compare(0, 4, ".SH ") == 0) {
            std::string title = l.substr(4);
            if (title.size() > 1 && title.front() == '"') title = title.substr(1, title.size() - 2);
            in = title == name;
        } else if (in) {
            section.push_back(l);
        }
    }
    return section;
}

// The tag lines (the line after each ".TP") of a man page section.
std::string tag_lines(const std::vector<std::string> &section) {
    std::string tags;
    for (size_t i = 0; i + 1 < section.size(); ++i)
        if (section[i] == ".TP") tags += unroff(section[i + 1]) + "\n";
    return tags;
}

// What the completion function offers for the command line `words`, the last word being the
// one completed, run in `dir`.
std::set<std::string> complete(const std::vector<std::string> &words, const std::string &dir) {
    std::string array;
    for (const std::string &w : words) array += " " + e2e::q(w);
    const std::string script = "cd " + e2e::q(dir) + " && source " + e2e::q(COMPLETION) +
                               " && COMP_WORDS=(" + array +
                               ") && COMP_CWORD=" + std::to_string(words.size() - 1) +
                               " && _ogvmill && printf '%s\\n' \"${COMPREPLY[@]}\"";
    const e2e::result r = e2e::run("bash -c " + e2e::q(script));
    return offered_words(r);
}

// What zsh's completion system offers with the generated function for the command line `line`,
// completed at its end, run in `dir`.
std::set<std::string> zsh_complete(const std::string &line, const std::string &dir) {
    e2e::scratch functions;  // compinit reads every "_*" file of a directory on fpath
    std::ofstream(functions / "_ogvmill") << e2e::slurp(ZSH_COMPLETION);
    const e2e::result r = e2e::run("cd " + e2e::q(dir) + " && zsh -f " + e2e::q(ZSH_COMPLETE) +
                                   " " + e2e::q(functions.dir()) + " " + e2e::q(line));
    return offered_words(r);
}

std::set<std::string> preset_names() {
    std::set<std::string> names;
    for (int i = 0; preset_name(i); ++i) names.insert(preset_name(i));
    return names;
}

TEST(OptionDocs, UsageTextNamesTheParsersOptions) {
    const std::string text = usage_text();
    const option_names shown = names_in(text.substr(0, text.find("\nExamples:")));
    option_names expected = parser_options();
    // Compatibility spellings and the machine interface stay out of the usage text, and its
    // niceness line shows the long form only; the manual page lists them all.
    for (const char *hidden : {"skeleton", "nosound", "source-hash", "frontend", "frontendfile"})
        EXPECT_EQ(expected.longs.erase(hidden), 1u) << hidden;
    for (char hidden : {'k', 'D', 'N'}) EXPECT_EQ(expected.letters.erase(hidden), 1u) << hidden;
    EXPECT_EQ(shown.longs, expected.longs);
    EXPECT_EQ(shown.letters, expected.letters);
    // The examples run only options the parser knows.
    const option_names in_examples = names_in(text.substr(text.find("\nExamples:")));
    const option_names all = parser_options();
    for (const std::string &name : in_examples.longs) EXPECT_EQ(all.longs.count(name), 1u) << name;
    for (char c : in_examples.letters) EXPECT_EQ(all.letters.count(c), 1u) << c;
}

TEST(OptionDocs, ManPageOptionsAreTheParsersGroupedAsTheUsage) {
    const std::vector<std::string> options = man_section("OPTIONS");
    ASSERT_FALSE(options.empty());
    const option_names listed = names_in(tag_lines(options));
    const option_names parser = parser_options();
    EXPECT_EQ(listed.longs, parser.longs);
    EXPECT_EQ(listed.letters, parser.letters);

    // The groups are the usage text's headings, in order.
    std::vector<std::string> usage_groups, man_groups;
    for (const std::string &l : lines_of(usage_text()))
        if (!l.empty() && l[0] != ' ' && l.back() == ':' && l != "Examples:")
            usage_groups.push_back(l.substr(0, l.size() - 1));
    for (const std::string &l : options)
        if (l.compare(0, 4, ".SS ") == 0) man_groups.push_back(l.substr(4));
    EXPECT_EQ(man_groups, usage_groups);

    // And the presets section names the preset table.
    std::set<std::string> presets;
    const std::vector<std::string> section = man_section("PRESETS");
    for (size_t i = 0; i + 1 < section.size(); ++i)
        if (section[i] == ".TP") presets.insert(unroff(section[i + 1].substr(3)));
    EXPECT_EQ(presets, preset_names());
}

TEST(OptionDocs, ManPageIsCleanRoffWithItsSections) {
    const e2e::result lint = e2e::run("groff -ww -z -man " + e2e::q(MAN_PAGE));
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.err + lint.out, "");

    std::vector<std::string> sections;
    for (const std::string &l : lines_of(e2e::slurp(MAN_PAGE)))
        if (l.compare(0, 4, ".SH ") == 0) sections.push_back(l.substr(4));
    const std::vector<std::string> expected = {"NAME",
                                               "SYNOPSIS",
                                               "DESCRIPTION",
                                               "OPTIONS",
                                               "PRESETS",
                                               "OUTPUT",
                                               "FRONTEND AND INFO MODES",
                                               "EXIT STATUS",
                                               "EXAMPLES",
                                               "SEE ALSO"};
    EXPECT_EQ(sections, expected);

    // The JSON shown in the frontend and info section is JSON: documents whole, lines one by one.
    const std::string check =
        "import json,re,sys\n"
        "t=open(sys.argv[1]).read().split('.SH FRONTEND AND INFO MODES')[1].split('\\n.SH ')[0]\n"
        "blocks=re.findall(r'^\\.nf\\n(.*?)^\\.fi$',t,re.S|re.M)\n"
        "assert len(blocks)==4,blocks\n"
        "docs=[]\n"
        "for b in blocks:\n"
        "  b=b.replace('\\\\-','-').replace('\\\\e','\\\\')\n"
        "  docs+=[json.loads(b)] if b.startswith('{\\n') else [json.loads(l) for l in "
        "b.splitlines()]\n"
        "info=[d for d in docs if 'subtitle' in d]\n"
        "assert len(info)==1 and info[0]['subtitle'][0]['language']=='eng',docs\n"
        "assert {'result':'ok'} in docs and any(d.get('code')=='badfile' for d in docs)\n";
    e2e::scratch tmp;
    std::ofstream(tmp / "check.py") << check;
    const e2e::result r = e2e::run("python3 " + e2e::q(tmp / "check.py") + " " + e2e::q(MAN_PAGE));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(OptionDocs, CompletionOffersTheParsersOptions) {
    e2e::scratch dir;
    const option_names parser = parser_options();
    std::set<std::string> all;
    for (const std::string &l : parser.longs) all.insert("--" + l);
    for (char c : parser.letters) all.insert(std::string("-") + c);
    EXPECT_EQ(complete({"ogvmill", "-"}, dir.dir()), all);

    std::set<std::string> subtitles;
    for (const std::string &l : parser.longs)
        if (l.compare(0, 9, "subtitles") == 0) subtitles.insert("--" + l);
    EXPECT_EQ(complete({"ogvmill", "clip.avi", "--subtitles"}, dir.dir()), subtitles);

    const e2e::result r =
        e2e::run("bash -c " + e2e::q("source " + e2e::q(COMPLETION) + " && complete -p ogvmill"));
    EXPECT_EQ(r.out, "complete -F _ogvmill ogvmill\n");
}

TEST(OptionDocs, CompletionOffersArgumentsByKind) {
    e2e::scratch dir;
    for (const char *name : {"clip one.mkv", "sub.srt", "-odd.avi"}) std::ofstream(dir / name);
    std::set<std::string> presets = preset_names();
    presets.insert("info");
    std::set<std::string> te;
    for (const std::string &p : presets)
        if (p.compare(0, 2, "te") == 0) te.insert(p);
    ASSERT_FALSE(te.empty());

    struct completion_case {
        std::vector<std::string> words;
        std::set<std::string> offered;
    };
    const std::set<std::string> files = {"clip one.mkv", "sub.srt", "-odd.avi"};
    const completion_case cases[] = {
        {{"ogvmill", "cl"}, {"clip one.mkv"}},
        {{"ogvmill", "-q", ""}, files},
        {{"ogvmill", "-o", ""}, files},
        {{"ogvmill", "--subtitles", "s"}, {"sub.srt"}},
        {{"ogvmill", "--frontendfile", "="}, files},  // --frontendfile=
        {{"ogvmill", "--", "-"}, {"-odd.avi"}},       // after --, inputs only
        {{"ogvmill", "-p", ""}, presets},
        {{"ogvmill", "--preset", "=", "te"}, te},  // --preset=te
        {{"ogvmill", "-v", ""}, {}},               // numbers: nothing to offer
        {{"ogvmill", "--subtitles-language", ""}, {}},
    };
    for (const completion_case &c : cases) {
        std::string line;
        for (const std::string &w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(complete(c.words, dir.dir()), c.offered);
    }

    // Encodings come from iconv, matched whatever the case; iconv itself takes every one.
    const std::set<std::string> utf = complete({"ogvmill", "--subtitles-encoding", "utf-1"}, "/");
    EXPECT_EQ(utf.count("UTF-16"), 1u);
    EXPECT_EQ(utf.count("UTF-8"), 0u);
    const std::set<std::string> latin =
        complete({"ogvmill", "--subtitles-encoding", "=", "iso-8859-1"}, "/");
    EXPECT_EQ(latin.count("ISO-8859-15"), 1u);
    for (const std::set<std::string> *offered : {&utf, &latin}) {
        for (const std::string &name : *offered) {
            EXPECT_EQ(e2e::run("iconv -f " + e2e::q(name) + " -t UTF-8 </dev/null").status, 0)
                << name;
        }
    }
}

TEST(OptionDocs, ZshCompletionOffersTheParsersOptionsAndArgumentsByKind) {
    e2e::scratch dir;
    for (const char *name : {"clip one.mkv", "sub.srt", "-odd.avi"}) std::ofstream(dir / name);
    const option_names parser = parser_options();
    std::set<std::string> all, subtitles;
    for (const std::string &l : parser.longs) all.insert("--" + l);
    for (char c : parser.letters) all.insert(std::string("-") + c);
    for (const std::string &l : parser.longs)
        if (l.compare(0, 9, "subtitles") == 0) subtitles.insert("--" + l);
    std::set<std::string> presets = preset_names(), te;
    presets.insert("info");
    for (const std::string &p : presets)
        if (p.compare(0, 2, "te") == 0) te.insert(p);
    const std::set<std::string> files = {"clip one.mkv", "sub.srt", "-odd.avi"};

    struct completion_case {
        const char *line;
        std::set<std::string> offered;
    };
    const completion_case cases[] = {
        {"ogvmill -", all},  // options only: "-odd.avi" would be taken for options
        {"ogvmill clip.avi --subtitles", subtitles},
        {"ogvmill cl", {"clip one.mkv"}},
        {"ogvmill -q ", files},
        {"ogvmill -o ", files},
        {"ogvmill -os", {"sub.srt"}},
        {"ogvmill --output=s", {"sub.srt"}},
        {"ogvmill --frontendfile=", files},
        {"ogvmill -- -", {"-odd.avi"}},  // after --, inputs only
        {"ogvmill -p ", presets},
        {"ogvmill --preset=te", te},
        {"ogvmill -v ", {}},  // numbers: nothing to offer
        {"ogvmill --subtitles-language ", {}},
    };
    for (const completion_case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(zsh_complete(c.line, dir.dir()), c.offered);
    }

    // Encodings come from iconv, matched whatever the case.
    const std::set<std::string> utf = zsh_complete("ogvmill --subtitles-encoding=utf-1", "/");
    EXPECT_EQ(utf.count("UTF-16"), 1u);
    EXPECT_EQ(utf.count("UTF-8"), 0u);
    EXPECT_EQ(zsh_complete("ogvmill --subtitles-encoding iso-8859-1", "/").count("ISO-8859-15"),
              1u);
}

}  // namespace
