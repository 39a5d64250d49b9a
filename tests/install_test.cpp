// SPDX-License-Identifier: GPL-2.0-or-later
// What `cmake --install` and `cpack -G DEB` make of the build: the files, where they go, the
// package's control fields, copyright file and changelog, what lintian says of the package, and
// a program that runs from there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

const std::string SOURCE = OGVMILL_SOURCE_DIR;
const std::string BUILD = OGVMILL_BUILD_DIR;

std::vector<std::string> lines_of_in_order(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::set<std::string> lines_of(const std::string &text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
}

// Builds the Debian package in dir and returns its path.
std::string make_package(const e2e::scratch &dir) {
    const e2e::result made =
        e2e::run("cpack -G DEB --config " + e2e::q(BUILD + "/CPackConfig.cmake") + " -B " +
                 e2e::q(dir.dir()));
    EXPECT_EQ(made.status, 0) << made.out << made.err;
    return dir / "ogvmill_0.26_" +
           lines_of(e2e::run("dpkg --print-architecture").out).begin()->c_str() + ".deb";
}

// The installed program converts: its first --version line, and a short clip it writes that
// oggz-validate and ffmpeg accept.
void expect_working_program(const std::string &bin, const e2e::scratch &dir) {
    const e2e::result v = e2e::run(e2e::q(bin) + " --version");
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "ogvmill 0.26");
    const std::string in = dir / "in.mkv", out = dir / "out.ogv";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 -c:v mpeg4", in));
    const e2e::result r = e2e::run(e2e::q(bin) + " -q " + e2e::q(in) + " -o " + e2e::q(out));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::validate(out), "");
    EXPECT_EQ(e2e::decode_errors(out), "");
}

TEST(Install, PrefixHoldsProgramManualPageCompletionsAndDocuments) {
    e2e::scratch prefix;
    const e2e::result r =
        e2e::run("cmake --install " + e2e::q(BUILD) + " --prefix " + e2e::q(prefix.dir()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const e2e::result files = e2e::run("cd " + e2e::q(prefix.dir()) + " && find . -type f");
    EXPECT_EQ(
        lines_of(files.out),
        (std::set<std::string>{"./bin/ogvmill", "./share/man/man1/ogvmill.1",
                               "./share/bash-completion/completions/ogvmill",
                               "./share/zsh/vendor-completions/_ogvmill",
                               "./share/doc/ogvmill/copyright", "./share/doc/ogvmill/changelog"}));
    EXPECT_EQ(e2e::slurp(prefix / "share/man/man1/ogvmill.1"),
              e2e::slurp(SOURCE + "/doc/ogvmill.1"));
    EXPECT_EQ(e2e::slurp(prefix / "share/bash-completion/completions/ogvmill"),
              e2e::slurp(SOURCE + "/completions/ogvmill.bash"));
    EXPECT_EQ(e2e::slurp(prefix / "share/zsh/vendor-completions/_ogvmill"),
              e2e::slurp(BUILD + "/_ogvmill"));
    EXPECT_EQ(e2e::slurp(prefix / "share/doc/ogvmill/changelog"),
              e2e::slurp(SOURCE + "/CHANGELOG"));
    expect_working_program(prefix / "bin/ogvmill", prefix);
}

TEST(Install, DebianPackage) {
    e2e::scratch dir;
    const std::string deb = make_package(dir);
    ASSERT_FALSE(HasFailure());
    auto field = [&](const std::string &name) {
        std::string v = e2e::run("dpkg-deb -f " + e2e::q(deb) + " " + name).out;
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    };
    EXPECT_EQ(field("Package"), "ogvmill");
    EXPECT_EQ(field("Version"), "0.26");
    EXPECT_EQ(field("Section"), "video");
    EXPECT_NE(field("Maintainer").find('<'), std::string::npos);
    EXPECT_FALSE(field("Description").empty());

    // Depends lists Debian 12's runtime packages, every one installed here (so dpkg -i works).
    std::set<std::string> depends;
    std::istringstream list(field("Depends"));
    for (std::string item; std::getline(list, item, ',');) {
        std::istringstream words(item);
        std::string name;
        words >> name;
        depends.insert(name);
        EXPECT_EQ(e2e::run("dpkg-query -W -f='${Status}' " + e2e::q(name)).out,
                  "install ok installed")
            << name;
    }
    for (const char *needed : {"libavformat59", "libavcodec59", "libavdevice59", "libavutil57",
                               "libswscale6", "libswresample4", "libpostproc56", "libtheora0",
                               "libvorbis0a", "libvorbisenc2", "libogg0", "libkate1"})
        EXPECT_EQ(depends.count(needed), 1u) << needed << " in " << field("Depends");

    // The files under /usr, the manual page and the changelog compressed as Debian keeps them.
    std::set<std::string> files;
    for (const std::string &l : lines_of(e2e::run("dpkg-deb -c " + e2e::q(deb)).out))
        if (l[0] == '-') files.insert(l.substr(l.find("./")));
    EXPECT_EQ(files,
              (std::set<std::string>{"./usr/bin/ogvmill", "./usr/share/man/man1/ogvmill.1.gz",
                                     "./usr/share/bash-completion/completions/ogvmill",
                                     "./usr/share/zsh/vendor-completions/_ogvmill",
                                     "./usr/share/doc/ogvmill/copyright",
                                     "./usr/share/doc/ogvmill/changelog.gz"}));
    const std::string root = dir / "root";
    ASSERT_EQ(e2e::run("dpkg-deb -x " + e2e::q(deb) + " " + e2e::q(root)).status, 0);
    EXPECT_EQ(e2e::run("zcat " + e2e::q(root + "/usr/share/man/man1/ogvmill.1.gz")).out,
              e2e::slurp(SOURCE + "/doc/ogvmill.1"));
    EXPECT_EQ(e2e::slurp(root + "/usr/share/zsh/vendor-completions/_ogvmill"),
              e2e::slurp(BUILD + "/_ogvmill"));

    // The copyright file in Debian's machine-readable form: the format, the name, every file
    // under GPL-2+, and the licence text where Debian keeps it.
    const std::string copyright = e2e::slurp(root + "/usr/share/doc/ogvmill/copyright");
    const std::vector<std::string> copyright_lines = lines_of_in_order(copyright);
    ASSERT_GE(copyright_lines.size(), 4u);
    EXPECT_EQ(copyright_lines[0],
              "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_EQ(copyright_lines[1], "Upstream-Name: ogvmill");
    for (const char *line : {"Files: *", "License: GPL-2+"}) {
        EXPECT_NE(std::find(copyright_lines.begin(), copyright_lines.end(), line),
                  copyright_lines.end())
            << line;
    }
    EXPECT_NE(copyright.find("either version 2 of the License, or\n (at your option) any later"),
              std::string::npos);
    EXPECT_NE(copyright.find("`/usr/share/common-licenses/GPL-2'"), std::string::npos);

    // The changelog: the tree's, compressed without name or time stamp (gzip -9n), its entry
    // the package's version.
    const std::string changelog = root + "/usr/share/doc/ogvmill/changelog.gz";
    EXPECT_EQ(e2e::run("zcat " + e2e::q(changelog)).out, e2e::slurp(SOURCE + "/CHANGELOG"));
    const std::string gz = e2e::slurp(changelog);
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(gz[3] & 0x08, 0) << "a file name is stored";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "a time stamp is stored";
    EXPECT_EQ(e2e::run("zcat " + e2e::q(changelog) + " | dpkg-parsechangelog -l - -S Version").out,
              "0.26\n");
    expect_working_program(root + "/usr/bin/ogvmill", dir);
}

// lintian, Debian's package checker, finds no error and no warning but those explained here
// (none at present: a Maintainer field with the placeholder address draws no tag from the
// lintian of Debian 12). Its informational tags are shown, not judged.
TEST(Install, LintianAcceptsThePackage) {
    const std::map<std::string, std::string> explained = {};
    e2e::scratch dir;
    const std::string deb = make_package(dir);
    ASSERT_FALSE(HasFailure());
    const e2e::result r = e2e::run("lintian --fail-on none -EvI --pedantic " + e2e::q(deb));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &line : lines_of(r.out)) {
        // "E: ogvmill: tag [details]"
        if (line.size() < 3 || line[1] != ':' || !strchr("EWIPX", line[0])) continue;
        std::istringstream words(line);
        std::string severity, package, tag;
        words >> severity >> package >> tag;
        if (line[0] == 'E' || line[0] == 'W')
            EXPECT_EQ(explained.count(tag), 1u) << line;
        else
            std::cout << "lintian: " << line << "\n";
    }
}

}  // namespace
