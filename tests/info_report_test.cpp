// SPDX-License-Identifier: GPL-2.0-or-later
#include "report/info_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report/content_hash.h"

namespace {

// Runs argv without a shell (file names below hold quotes and line feeds); returns the status.
int run(const std::vector<std::string> &args) {
    // The child sends its output to /dev/null, so a failing command shows up just as a nonzero
    // status. After a failed exec, _exit skips the exit handlers and buffered output copied from
    // the parent; 127 is the shell's status for a command not found. A child killed by a signal
    // gives -1, which no exit status can equal.
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ffmpeg builds the sample files once for the whole suite, in a fresh temporary directory. The
// tests read them and share report.json, which each call of report overwrites.
class InfoReport : public ::testing::Test {
  protected:
    static std::string dir, ts, wav, mkv, subs;

    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/info_report_test.XXXXXX";
        dir = mkdtemp(tmpl);
        ts = dir + "/av.ts";
        wav = dir + "/stereo.wav";
        mkv = dir + "/we\"ird\\\nname.mkv";
        const std::vector<std::string> ff = {"ffmpeg", "-v", "error", "-y", "-nostdin"};
        auto with = [&](std::vector<std::string> rest) {
            std::vector<std::string> a = ff;
            a.insert(a.end(), rest.begin(), rest.end());
            return run(a);
        };
        // A transport stream groups its streams in a program and counts time in units of 1/90000
        // s; the frame rate check in VideoAndAudioInProgram relies on that.
        ASSERT_EQ(
            with({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.4", "-f", "lavfi",
                  "-i", "sine=duration=0.4", "-c:v", "mpeg2video", "-c:a", "mp2", ts}),
            0);
        // The bitexact flag keeps ffmpeg from writing its encoder tag, so the file carries no
        // metadata, as AudioOnlyPcmBitrate expects.
        ASSERT_EQ(with({"-f", "lavfi", "-i", "sine=duration=0.2:sample_rate=44100", "-ac", "2",
                        "-c:a", "pcm_s16le", "-fflags", "+bitexact", wav}),
                  0);
        // Audio first, then two video streams; a title that would break naive JSON.
        ASSERT_EQ(with({"-f",
                        "lavfi",
                        "-i",
                        "testsrc=size=32x32:rate=10:duration=0.3",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=duration=0.3",
                        "-map",
                        "1:a",
                        "-map",
                        "0:v",
                        "-map",
                        "0:v",
                        "-c:v",
                        "mpeg4",
                        "-c:a",
                        "mp2",
                        "-metadata",
                        "title=q\"b\\c\nd\xff"
                        "e",
                        "-metadata",
                        "empty=",
                        mkv}),
                  0);
        // Three SubRip tracks in English, German and "und", the sound in French, the video
        // untagged.
        const std::string srt = dir + "/s.srt";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // ffmpeg reads it.
        std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,200\nHi\n\n";
        subs = dir + "/subs.mkv";
        // Mapping input 2 three times turns one SubRip file into three tracks. The map order fixes
        // the ids that the test looks for: video 0, sound 1, subtitles 2 to 4.
        ASSERT_EQ(with({"-f",
                        "lavfi",
                        "-i",
                        "testsrc=size=32x32:rate=10:duration=0.3",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=duration=0.3",
                        "-i",
                        srt,
                        "-map",
                        "0",
                        "-map",
                        "1",
                        "-map",
                        "2",
                        "-map",
                        "2",
                        "-map",
                        "2",
                        "-c:v",
                        "mpeg4",
                        "-c:a",
                        "mp2",
                        "-c:s",
                        "srt",
                        "-metadata:s:a:0",
                        "language=fra",
                        "-metadata:s:s:0",
                        "language=eng",
                        "-metadata:s:s:1",
                        "language=ger",
                        "-metadata:s:s:2",
                        "language=und",
                        subs}),
                  0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + dir + "'").c_str()); }

    // The report of path, as written to a file (so Python can read the same bytes).
    static std::string report(const std::string &path, bool open_input, std::string *doc_path) {
        // The context stays null when open_input is false, and info_report then writes the error
        // document.
        AVFormatContext *ctx = nullptr;
        if (open_input) {
            EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
            EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
        }
        *doc_path = dir + "/report.json";
        FILE *out = fopen(doc_path->c_str(), "wb");
        info_report(out, ctx, path.c_str());
        // Closing flushes the report; reading it back earlier could give a truncated text.
        fclose(out);
        avformat_close_input(&ctx);
        std::ifstream in(*doc_path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs a Python check with the parsed document as d and the path as p; 0 when it holds.
    static int python_check(const std::string &doc_path, const std::string &path,
                            const std::string &check) {
        // A failed assert or a JSON syntax error ends Python with a nonzero status. Its message is
        // lost because run discards output, so the tests print the document themselves. The path
        // travels in a file read as bytes, which keeps its quote and line feed out of the script's
        // source.
        std::string script =
            "import json,sys\n"
            "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
            "p=open(sys.argv[2],'rb').read().decode('utf-8')\n" +
            check + "\n";
        std::string path_file = dir + "/path.txt", script_file = dir + "/check.py";
        std::ofstream(path_file, std::ios::binary) << path;
        std::ofstream(script_file) << script;
        return run({"python3", script_file, doc_path, path_file});
    }
};

std::string InfoReport::dir, InfoReport::ts, InfoReport::wav, InfoReport::mkv, InfoReport::subs;

TEST_F(InfoReport, VideoAndAudioInProgram) {
    std::string doc_path;
    std::string doc = report(ts, true, &doc_path);
    EXPECT_NE(doc.find("\"video\": [{\n      \"codec\": \"mpeg2\",\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"pixel_format\": \"yuv420p\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"framerate\": \"25:1\""), std::string::npos)
        << doc;  // 1/90000 is too fine
    EXPECT_EQ(doc.rfind("}\n"), doc.size() - 2);
    // Room for the 16 characters that ErrorDocument checks for, plus the terminator.
    char hash[17];
    content_hash_text(content_hash(ts.c_str()), hash);
    EXPECT_EQ(python_check(doc_path, ts,
                           "v=d['video'];a=d['audio']\n"
                           "assert len(v)==1 and len(a)==1, d\n"
                           "assert v[0]['width']==64 and v[0]['height']==48 and v[0]['id']==0, v\n"
                           "assert a[0]['codec']=='mp2' and a[0]['channels']==1, a\n"
                           "assert a[0]['samplerate']==44100 and a[0]['id']==1, a\n"
                           "assert abs(d['duration']-0.4)<0.1 and d['bitrate']>0, d\n"
                           "assert d['oshash']=='" +
                               std::string(hash) +
                               "' and d['path']==p\n"
                               "import os; assert d['size']==os.path.getsize(p)"),
              0)
        << doc;
}

TEST_F(InfoReport, AudioOnlyPcmBitrate) {
    std::string doc_path;
    std::string doc = report(wav, true, &doc_path);
    EXPECT_NE(doc.find("\n  \"video\": [],\n"), std::string::npos) << doc;
    // 44100 samples * 2 channels * 16 bits make 1411.2 kbit/s. The expected digits are those of
    // the nearest float, which prints as 1411.199951.
    EXPECT_NE(doc.find("\"codec\": \"pcm_s16le\",\n      \"samplerate\": 44100,\n"
                       "      \"channels\": 2,\n      \"bitrate\": 1411.199951,\n"
                       "      \"id\": 0\n  }],\n"),
              std::string::npos)
        << doc;
    // Without metadata the member is left out, whereas the empty video list is still written as
    // [].
    EXPECT_EQ(doc.find("\"metadata\""), std::string::npos) << doc;
    EXPECT_EQ(python_check(doc_path, wav, "assert len(d['audio'])==1 and d['video']==[]"), 0)
        << doc;
}

TEST_F(InfoReport, HostileMetadataAndPathStayValid) {
    std::string doc_path;
    std::string doc = report(mkv, true, &doc_path);
    // Later metadata members carry a leading comma; the empty value is left out.
    EXPECT_NE(doc.find("\n    ,\""), std::string::npos) << doc;
    EXPECT_EQ(doc.find("\"empty\""), std::string::npos) << doc;
    // The title comes back with its quote, backslash and line feed intact, while the byte 0xff,
    // which is not valid UTF-8, has become U+FFFD. Lowering the keys makes the lookup independent
    // of the case the container stores. The ids follow the map order, with sound at 0 and the
    // video streams at 1 and 2.
    EXPECT_EQ(python_check(doc_path, mkv,
                           "v=d['video'];a=d['audio']\n"
                           "assert [s['id'] for s in v]==[1,2] and [s['id'] for s in a]==[0], d\n"
                           "m={k.lower():x for k,x in d['metadata'].items()}\n"
                           "assert m['title']=='q\"b\\\\c\\nd\\ufffde', m\n"
                           "assert d['path']==p, d['path']"),
              0)
        << doc;
}

// Subtitle streams get an array of their own and every stream its language; the members that
// were there before keep their values.
TEST_F(InfoReport, SubtitleStreamsAndLanguages) {
    std::string doc_path;
    std::string doc = report(subs, true, &doc_path);
    // Python dicts keep the order of the document, so list(d) pins the order of the members, and
    // the last check that id closes each stream object. The language und counts as none: the third
    // subtitle has no language member, like the untagged video.
    EXPECT_EQ(python_check(doc_path, subs,
                           "assert list(d)==['duration','bitrate','video','audio','subtitle',"
                           "'metadata','oshash','path','size'], list(d)\n"
                           "v,a,s=d['video'],d['audio'],d['subtitle']\n"
                           "assert 'language' not in v[0] and v[0]['codec']=='mpeg4', v\n"
                           "assert a[0]['language']=='fra' and a[0]['channels']==1, a\n"
                           "assert [(x['codec'],x.get('language'),x['id']) for x in s]=="
                           "[('subrip','eng',2),('subrip','ger',3),('subrip',None,4)], s\n"
                           "assert all(list(x)[-1]=='id' for x in v+a+s)"),
              0)
        << doc;
    // An input without subtitles has no subtitle array at all.
    EXPECT_EQ(report(ts, true, &doc_path).find("subtitle"), std::string::npos);
}

TEST_F(InfoReport, ErrorDocument) {
    std::string doc_path;
    std::string missing = dir + "/missing.avi";
    EXPECT_EQ(report(missing, false, &doc_path),
              "{\n  \"code\": \"badfile\",\n"
              "  \"error\": \"file does not exist or has unknown format.\",\n"
              "  \"path\": \"" +
                  missing + "\",\n  \"size\": 0\n}\n");
    // A readable file that failed to open still gets its hash and size.
    std::string doc = report(wav, false, &doc_path);
    EXPECT_EQ(python_check(doc_path, wav,
                           "import os\n"
                           "assert d['code']=='badfile' and len(d['oshash'])==16\n"
                           "assert d['size']==os.path.getsize(p) and 'audio' not in d"),
              0)
        << doc;
}

// A context built by hand reaches what real files rarely do: no decoder (names from the codec
// tag), a stream ratio that differs from the codec's, a fine time base, and programs that list a
// stream twice and leave one out.
TEST(InfoReportSynthetic, TagNamesRatiosAndPrograms) {
    AVFormatContext *ctx = avformat_alloc_context();
    ASSERT_NE(ctx, nullptr);
    // FFmpeg's mark for an unknown duration, which the report shows as -1.
    ctx->duration = AV_NOPTS_VALUE;
    AVStream *xvid = avformat_new_stream(ctx, nullptr);
    xvid->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    // MKTAG puts the first letter in the lowest byte, so this tag reads 0x44495658 as a number;
    // the report shows both forms.
    xvid->codecpar->codec_tag = MKTAG('X', 'V', 'I', 'D');
    xvid->codecpar->width = 640;
    xvid->codecpar->height = 480;
    // 640 * 4 to 480 * 3 is 2560:1440, the 16:9 expected as the display ratio.
    xvid->sample_aspect_ratio = AVRational{4, 3};
    // This is too fine to pass for a frame rate, so the report has to take 30000:1001 from
    // r_frame_rate. The next stream has just its 1/25 time base and reports 25:1.
    xvid->time_base = AVRational{1, 90000};
    xvid->r_frame_rate = AVRational{30000, 1001};
    // Its tag stays 0 and its size unset, so the codec comes out as mu-law, the name that
    // fix_codec_name gives for 0x0000, and no width or height is written.
    AVStream *untagged = avformat_new_stream(ctx, nullptr);
    untagged->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    untagged->time_base = AVRational{1, 25};
    // This stream is put in no program, so the expected audio list is empty.
    AVStream *audio = avformat_new_stream(ctx, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_tag = 0x55;
    // Streams are reported in the order the programs list them: program 1 gives 1 then 0, and
    // program 2 gives 0 again, hence three video objects for two streams.
    av_new_program(ctx, 1);
    av_program_add_stream_index(ctx, 1, 1);
    av_program_add_stream_index(ctx, 1, 0);
    av_new_program(ctx, 2);
    av_program_add_stream_index(ctx, 2, 0);

    // open_memstream sets buf and len when the stream is flushed or closed, so they are read after
    // fclose; the buffer then belongs to the test, which frees it.
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    // The path does not exist, which leaves out the hash and gives size 0, but with a context
    // present the report is still not an error document.
    info_report(out, ctx, "/nonexistent/in.avi");
    fclose(out);
    const std::string xvid_object =
        "{\n"
        "      \"codec\": \"XVID / 0x44495658\",\n"
        "      \"width\": 640,\n"
        "      \"height\": 480,\n"
        "      \"pixel_aspect_ratio\": \"4:3\",\n"
        "      \"display_aspect_ratio\": \"16:9\",\n"
        "      \"framerate\": \"30000:1001\",\n"
        "      \"id\": 0\n"
        "  }";
    EXPECT_EQ(std::string(buf, len),
              "{\n"
              "  \"duration\": -1.000000,\n"
              "  \"video\": [{\n"
              "      \"codec\": \"mu-law\",\n"
              "      \"framerate\": \"25:1\",\n"
              "      \"id\": 1\n"
              "  }, " +
                  xvid_object + ", " + xvid_object +
                  "],\n"
                  "  \"audio\": [],\n"
                  "  \"path\": \"/nonexistent/in.avi\",\n"
                  "  \"size\": 0\n"
                  "}\n");
    free(buf);
    avformat_free_context(ctx);
}

// Names match exactly, case included, and one that has no replacement comes back unchanged.
TEST(FixCodecName, Table) {
    EXPECT_STREQ(fix_codec_name("mpeg2video"), "mpeg2");
    EXPECT_STREQ(fix_codec_name("mpeg1video"), "mpeg1");
    EXPECT_STREQ(fix_codec_name("vp6f"), "vp6");
    EXPECT_STREQ(fix_codec_name("libschrodinger"), "dirac");
    EXPECT_STREQ(fix_codec_name("0x0000"), "mu-law");
    EXPECT_STREQ(fix_codec_name("MPEG2VIDEO"), "MPEG2VIDEO");
    EXPECT_STREQ(fix_codec_name("h264"), "h264");
}

}  // namespace
