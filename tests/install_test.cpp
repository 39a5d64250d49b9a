// What `cmake --install` and `cpack -G DEB` make of the build: the files, where they go, the
// package's control fields, and a program that runs from there.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "e2e.h"

namespace {

const std::string SOURCE = OGVMILL_SOURCE_DIR;
const std::string BUILD = OGVMILL_BUILD_DIR;

std::set<std::string> lines_of(const std::string &text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.insert(line);
    return lines;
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

TEST(Install, PrefixHoldsProgramManualPageAndCompletion) {
    e2e::scratch prefix;
    const e2e::result r =
        e2e::run("cmake --install " + e2e::q(BUILD) + " --prefix " + e2e::q(prefix.dir()));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const e2e::result files = e2e::run("cd " + e2e::q(prefix.dir()) + " && find . -type f");
    EXPECT_EQ(lines_of(files.out),
              (std::set<std::string>{"./bin/ogvmill", "./share/man/man1/ogvmill.1",
                                     "./share/bash-completion/completions/ogvmill"}));
    EXPECT_EQ(e2e::slurp(prefix / "share/man/man1/ogvmill.1"),
              e2e::slurp(SOURCE + "/doc/ogvmill.1"));
    EXPECT_EQ(e2e::slurp(prefix / "share/bash-completion/completions/ogvmill"),
              e2e::slurp(SOURCE + "/completions/ogvmill.bash"));
    expect_working_program(prefix / "bin/ogvmill", prefix);
}

TEST(Install, DebianPackage) {
    e2e::scratch dir;
    const e2e::result made =
        e2e::run("cpack -G DEB --config " + e2e::q(BUILD + "/CPackConfig.cmake") + " -B " +
                 e2e::q(dir.dir()));
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string deb = dir / "ogvmill_0.26_" +
                            lines_of(e2e::run("dpkg --print-architecture").out).begin()->c_str() +
                            ".deb";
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

    // The files under /usr, the manual page compressed as Debian keeps it.
    std::set<std::string> files;
    for (const std::string &l : lines_of(e2e::run("dpkg-deb -c " + e2e::q(deb)).out))
        if (l[0] == '-') files.insert(l.substr(l.find("./")));
    EXPECT_EQ(files,
              (std::set<std::string>{"./usr/bin/ogvmill", "./usr/share/man/man1/ogvmill.1.gz",
                                     "./usr/share/bash-completion/completions/ogvmill"}));
    const std::string root = dir / "root";
    ASSERT_EQ(e2e::run("dpkg-deb -x " + e2e::q(deb) + " " + e2e::q(root)).status, 0);
    EXPECT_EQ(e2e::run("zcat " + e2e::q(root + "/usr/share/man/man1/ogvmill.1.gz")).out,
              e2e::slurp(SOURCE + "/doc/ogvmill.1"));
    expect_working_program(root + "/usr/bin/ogvmill", dir);
}

}  // namespace
