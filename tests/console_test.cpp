// SPDX-License-Identifier: GPL-2.0-or-later
// What a person or a script sees on the console: --version, and what -q/--quiet leaves out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "e2e.h"

namespace {

std::map<std::string, std::string> version_lines(const std::string &out) {
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return lines;
}

// "major.minor" of the upstream version of an installed Debian package (epoch and revision
// dropped): what the library's own version text must show.
std::string package_version(const std::string &package) {
    std::string v = e2e::run("dpkg-query -W -f='${Version}' " + e2e::q(package)).out;
    if (v.find(':') != std::string::npos) v = v.substr(v.find(':') + 1);
    const size_t first = v.find('.');
    const size_t second = v.find_first_of(".-+", first + 1);
    return v.substr(0, second);
}

TEST(Console, VersionNamesTheLibrariesItRunsWith) {
    const e2e::result r = e2e::run(e2e::ogvmill() + " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ogvmill 0.26");
    const std::map<std::string, std::string> lines = version_lines(r.out);
    // Each library's line carries the version Debian installed here, as dpkg knows it.
    const std::pair<const char *, const char *> libraries[] = {
        {"libtheora", "libtheora0"}, {"libvorbis", "libvorbis0a"}, {"libogg", "libogg0"},
        {"libkate", "libkate1"},     {"FFmpeg", "libavformat59"},
    };
    for (const auto &[name, package] : libraries) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lines.count(name), 1u) << r.out;
        const std::string version = package_version(package);
        ASSERT_FALSE(version.empty());
        EXPECT_NE(lines.at(name).find(version), std::string::npos) << lines.at(name);
    }
    for (const char *name : {"libavutil", "libavcodec", "libavformat", "libavdevice", "libswscale",
                             "libswresample", "libpostproc"}) {
        ASSERT_EQ(lines.count(name), 1u) << name;
        // The run-time library's soname major is the first number.
        const std::string major = lines.at(name).substr(0, lines.at(name).find('.'));
        const e2e::result so = e2e::run("ldd " + e2e::q(e2e::ogvmill()));
        EXPECT_NE(so.out.find(std::string(name) + ".so." + major + " "), std::string::npos)
            << name << " " << lines.at(name);
    }
    // A standard output that cannot take the text is no success.
    const e2e::result full = e2e::run(e2e::ogvmill() + " --version >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    // The option ends the run where it stands: nothing is converted.
    EXPECT_EQ(e2e::run(e2e::ogvmill() + " /nonexistent.avi --version").status, 0);
}

TEST(Console, QuietLeavesOutDescriptionAndProgressButNotWarnings) {
    e2e::scratch dir;
    const std::string in = dir / "in.mkv", out = dir / "out.ogv", srt = dir / "s.srt";
    ASSERT_TRUE(
        e2e::make_media("-f lavfi -i testsrc=size=64x48:rate=10:duration=1.5 -f lavfi -i "
                        "sine=duration=1.5 -c:v mpeg4 -c:a mp2",
                        in));
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nHello\n\n";
    const std::string common = " " + e2e::q(in) + " -o " + e2e::q(out) + " --nosync -x 32 -y 24 " +
                               "--subtitles " + e2e::q(srt) + " --subtitles-language en";

    // Without -q the run describes the input, its settings and its progress.
    const e2e::result loud = e2e::run(e2e::ogvmill() + common);
    ASSERT_EQ(loud.status, 0) << loud.err;
    for (const char *shown :
         {"Input #0", "Ignore A/V Sync", "Resize: 64x48 => 32x24", "\r  0:00:0"})
        EXPECT_NE(loud.err.find(shown), std::string::npos) << shown;

    struct quiet_case {
        const char *options;
        const char *err;  // standard error, exactly
        const char *out;  // how standard output begins; empty: nothing at all
    };
    const quiet_case cases[] = {
        {"-q", "", ""},
        // Resampling, a channel change and an explicit stream choice are description too.
        {"-q -H 22050 -c 2 --audiostream 1 --videostream 0", "", ""},
        {"--quiet --nometadata --noaudio", "", ""},
        // The index reserve's advice goes, its warning stays.
        {"-q --seek-index", "", ""},
        {"-q --seek-index --theora-index-reserve 2", "",
         "WARNING: Underestimated space for theora keyframe index"},
        // Warnings still come through.
        {"--quiet --subtitles-category 0123456789abcdefXYZ",
         "WARNING - category is limited to 15 characters, and will be truncated\n", ""},
        {"-q --subtitles-encoding no-such-charset",
         "WARNING - Unknown character encoding: no-such-charset\nValid character encodings are:\n"
         "  utf-8, utf8, iso-8859-1, latin1\n",
         ""},
    };
    for (const quiet_case &c : cases) {
        SCOPED_TRACE(c.options);
        const e2e::result r = e2e::run(e2e::ogvmill() + common + " " + c.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        if (*c.out)
            EXPECT_EQ(r.out.compare(0, strlen(c.out), c.out), 0) << r.out;
        else
            EXPECT_EQ(r.out, "");
        EXPECT_EQ(e2e::validate(out), "");
        EXPECT_EQ(e2e::decode_errors(out), "");
    }

    // Errors too.
    const e2e::result missing = e2e::run(e2e::ogvmill() + " -q " + e2e::q(dir / "none.avi"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.avi"), std::string::npos) << missing.err;

    // The frontend still gets its progress lines and its result.
    const e2e::result front = e2e::run(e2e::ogvmill() + common + " -q --frontend");
    EXPECT_EQ(front.status, 0) << front.err;
    EXPECT_NE(front.out.find("{\"duration\": "), std::string::npos) << front.out;
    EXPECT_EQ(front.out.substr(front.out.rfind('{')), "{\"result\": \"ok\"}\n");
}

}  // namespace
