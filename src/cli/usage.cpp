// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/usage.h"

#include <kate/kate.h>
#include <theora/codec.h>
#include <vorbis/codec.h>

#include "common/ffmpeg.h"

// libogg has no run-time version call; the build passes the version it compiled against.
#ifndef OGVMILL_OGG_VERSION
#define OGVMILL_OGG_VERSION "unknown"
#endif

namespace {

// One string literal that the compiler joins from adjacent pieces with nothing in between, so each
// printed line needs its own \n inside its quotes. Quotes and backslashes are escaped: the "-
// \\\n" in the streaming examples prints a single backslash and then breaks the line, which gives
// a shell continuation. The % signs in "%d[x%d]" and "frame%06d.png" are plain text, so the string
// must not be used as a printf format. The defaults are typed by hand: audio quality 1 and
// saturation 1.0, for instance, repeat what convert_settings_new() sets, and a change there has to
// be copied here.
const char usage_text[] =
    "\n"
    "  Usage: ogvmill [options] input\n"
    "\n"
    "General output options:\n"
    "  -o, --output           alternative output filename\n"
    "      --no-skeleton      disables ogg skeleton metadata output\n"
    "      --seek-index       enables keyframe index in skeleton track\n"
    "  -s, --starttime        start encoding at this time (in sec.)\n"
    "  -e, --endtime          end encoding at this time (in sec.)\n"
    "  -p, --preset           encode file with preset.\n"
    "                         Right now there is preview, pro and marlow.\n"
    "                         Run 'ogvmill -p info' for more informations\n"
    "\n"
    "Video output options:\n"
    "  -v, --videoquality     [0 to 10] encoding quality for video (default: 6)\n"
    "                         use higher values for better quality\n"
    "  -V, --videobitrate     encoding bitrate for video (kb/s)\n"
    "      --soft-target      Use a large reservoir and treat the rate\n"
    "                         as a soft target; rate control is less\n"
    "                         strict but resulting quality is usually\n"
    "                         higher/smoother overall. Soft target also\n"
    "                         allows an optional -v setting to specify\n"
    "                         a minimum allowed quality.\n"
    "      --two-pass         Compress input using two-pass rate control.\n"
    "                         This requires a seekable input; both passes\n"
    "                         are performed automatically.\n"
    "      --first-pass <filename>\n"
    "                         Perform the first pass of two-pass rate control\n"
    "                         and save the pass data to <filename>.\n"
    "      --second-pass <filename>\n"
    "                         Perform the second pass of two-pass rate control,\n"
    "                         reading the first-pass data from <filename>.\n"
    "                         That data must come from a first pass over\n"
    "                         the same input.\n"
    "      --optimize         optimize video output filesize (slower)\n"
    "                         (same as speedlevel 0)\n"
    "      --speedlevel       encode faster with higher values\n"
    "                         the cost is quality and bandwidth\n"
    "                         - 0: Slowest (best)\n"
    "                         - 1: Enable early skip (default)\n"
    "                         - 2: Disable motion compensation\n"
    "  -x, --width            scale to given width (in pixels)\n"
    "  -y, --height           scale to given height (in pixels)\n"
    "      --max_size         size of the box to fit the output frame in;\n"
    "                         the height is optional (%d[x%d], i.e. 640x480)\n"
    "      --aspect           define frame aspect ratio: i.e. 4:3 or 16:9\n"
    "      --pixel-aspect     define pixel aspect ratio: i.e. 1:1 or 4:3,\n"
    "                         overwrites frame aspect ratio\n"
    "  -F, --framerate        output framerate e.g 25:2 or 16, up to 1000\n"
    "      --croptop, --cropbottom, --cropleft, --cropright\n"
    "                         crop input by given pixels before resizing\n"
    "  -K, --keyint           [1 to 2147483647] keyframe interval (default: 64)\n"
    "  -d --buf-delay <n>     Buffer delay (in frames). Longer delays allow\n"
    "                         smoother rate adaptation and provide better\n"
    "                         overall quality, but require more client side\n"
    "                         buffering and add latency. The default value\n"
    "                         is the keyframe interval for one-pass encoding\n"
    "                         (or somewhat larger if --soft-target is used)\n"
    "                         and infinite for two-pass encoding.\n"
    "                         (only works in bitrate mode)\n"
    "      --no-upscaling     only scale video or resample audio if input is\n"
    "                         bigger than provided parameters\n"
    "      --threads N        encode video on N threads (default: 0, one per\n"
    "                         processor); the output does not depend on N\n"
    "      --plan FILE        one file on many machines, in three runs with the\n"
    "                         same options: alone, write the plan FILE (reads\n"
    "                         the input once, encodes nothing);\n"
    "      --part K/N         with --plan, encode part K (1 to N) of N into\n"
    "                         FILE.K-of-N;\n"
    "      --join             with --plan, join every FILE.K-of-N into the\n"
    "                         output, the same bytes as one run on one machine\n"
    "\n"
    "Video transfer options:\n"
    "      --pp               Video Postprocessing, denoise, deblock, deinterlacer\n"
    "                         use --pp help for a list of available filters.\n"
    "  -C, --contrast         [0.1 to 10.0] contrast correction (default: 1.0)\n"
    "                         Note: lower values make the video darker.\n"
    "  -B, --brightness       [-1.0 to 1.0] brightness correction (default: 0.0)\n"
    "                         Note: lower values make the video darker.\n"
    "  -G, --gamma            [0.1 to 10.0] gamma correction (default: 1.0)\n"
    "                         Note: lower values make the video darker.\n"
    "  -Z, --saturation       [0.1 to 10.0] saturation correction (default: 1.0)\n"
    "                         Note: lower values make the video grey.\n"
    "\n"
    "Audio output options:\n"
    "  -a, --audioquality     [-2 to 10] encoding quality for audio (default: 1)\n"
    "                         use higher values for better quality\n"
    "  -A, --audiobitrate     [32 to 500] encoding bitrate for audio (kb/s)\n"
    "  -c, --channels         set number of output sound channels\n"
    "  -H, --samplerate       set output samplerate (in Hz)\n"
    "      --noaudio          disable audio from input\n"
    "      --novideo          disable video from input\n"
    "\n"
    "Input options:\n"
    "      --deinterlace      force deinterlace, otherwise only material\n"
    "                         marked as interlaced will be deinterlaced\n"
    "  -f, --format           specify input format\n"
    "      --inputfps fps     override input fps, up to 1000\n"
    "      --audiostream id   by default the first audio stream is selected,\n"
    "                         use this to select another audio stream\n"
    "      --videostream id   by default the first video stream is selected,\n"
    "                         use this to select another video stream\n"
    "      --nosync           do not use A/V sync from input container.\n"
    "      --no-autorotate    keep the video as recorded; by default it is turned\n"
    "                         upright as its display matrix says\n"
    "      --no-tonemap       keep the code values of HDR (PQ, HLG) and BT.2020\n"
    "                         video; by default it is mapped to SDR BT.709\n"
    "Subtitles options:\n"
    "      --subtitles file               use subtitles from the given file\n"
    "                                     (SubRip, WebVTT or SSA/ASS format)\n"
    "      --subtitles-encoding encoding  set encoding of the subtitles file\n"
    "                                     all encodings supported by iconv are accepted\n"
    "      --subtitles-language language  set subtitles language (de, en_GB, etc)\n"
    "      --subtitles-category category  set subtitles category (default \"subtitles\")\n"
    "      --subtitles-ignore-non-utf8    ignores any non utf-8 sequence in utf-8 text\n"
    "      --nosubtitles                  disables subtitles from input\n"
    "\n"
    "Metadata options:\n"
    "      --artist           Name of artist (director)\n"
    "      --title            Title\n"
    "      --date             Date\n"
    "      --location         Location\n"
    "      --organization     Name of organization (studio)\n"
    "      --copyright        Copyright\n"
    "      --license          License\n"
    "      --contact          Contact link\n"
    "      --nometadata       disables metadata from input\n"
    "      --no-oshash        do not include oshash of source file(SOURCE_OSHASH)\n"
    "\n"
    "Keyframe indexing options:\n"
    "      --index-interval <n>\n"
    "                         minimum distance between indexed keyframes\n"
    "                         in ms (default: 2000)\n"
    "      --theora-index-reserve <n>\n"
    "                         reserve n bytes for theora keyframe index\n"
    "      --vorbis-index-reserve <n>\n"
    "                         reserve n bytes for vorbis keyframe index\n"
    "      --kate-index-reserve <n>\n"
    "                         reserve n bytes for kate keyframe index\n"
    "\n"
    "Other options:\n"
    "      --nice n           set niceness to n\n"
    "  -P, --pid fname        write the process' id to a file\n"
    "  -h, --help             this message\n"
    "      --info             output json info about input file, use -o to save json to file\n"
    "  -q, --quiet            no input description and no progress report;\n"
    "                         warnings and errors are still shown\n"
    "      --version          print the versions of ogvmill and its libraries\n"
    "\n"
    "\n"
    "Examples:\n"
    "  Convert a clip to clip.ogv:\n"
    "    ogvmill clip.avi\n"
    "\n"
    "  The same, with subtitles from a SubRip file:\n"
    "    ogvmill clip.avi --subtitles subtitles.srt\n"
    "\n"
    "  Read DV from standard input:\n"
    "    cat something.dv | ogvmill -f dv -o output.ogv -\n"
    "\n"
    "  Encode a series of images:\n"
    "    ogvmill frame%06d.png -o output.ogv\n"
    "\n"
    "  Live streaming from a V4L device:\n"
    "    ogvmill /dev/video0 -f video4linux --inputfps 15 -x 160 -y 128 -o - \\\n"
    "      | oggfwd streamhost 8000 hackme /live.ogv\n"
    "\n"
    "  Live encoding from a DV camcorder (needs a fast machine):\n"
    "    dvgrab - | ogvmill -f dv -o output.ogv -\n"
    "\n"
    "  Live encoding and streaming to a streaming server:\n"
    "    dvgrab --format raw - \\\n"
    "      | ogvmill -f dv -o /dev/stdout - \\\n"
    "      | oggfwd streamhost 8000 hackme /live.ogv\n";

// One "name: major.minor.micro" line of an FFmpeg library's run-time version.
void library_line(FILE *out, const char *name, unsigned version) {
    // FFmpeg packs a version into one integer: the major number above bit 15, the minor in bits 8
    // to 15 and the micro in the low 8 bits. The macros take it apart again, so 0x010203 prints as
    // "1.2.3". The value is unsigned, and so are the three parts, which is why the format uses %u.
    fprintf(out, "%s: %u.%u.%u\n", name, AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
            AV_VERSION_MICRO(version));
}

}  // namespace

// Writes line after line without looking at the result of a single call, since the stream
// remembers a failed write by itself; the return statement asks once for all of them. A line added
// here needs no check of its own, as long as it is written before that final flush.
int print_version(FILE *out) {
    // The program's version is typed here and again in the banner of print_usage(); both strings
    // have to change together.
    fputs("ogvmill 0.26\n", out);
    // The codec libraries hand out ready-made text, so it is printed as it comes, through %s, and
    // whatever it contains cannot act as a format.
    fprintf(out, "libtheora: %s\n", th_version_string());
    fprintf(out, "libvorbis: %s\n", vorbis_version_string());
    // The macro has to expand to a quoted string, because it is joined with its neighbours at
    // compile time; a bare number passed by the build would not compile. With the fallback the
    // line reads "libogg: unknown (built with)". The "(built with)" marks this line as the one
    // that does not describe the library loaded at run time.
    fputs("libogg: " OGVMILL_OGG_VERSION " (built with)\n", out);
    fprintf(out, "libkate: %s\n", kate_get_version_string());
    // This is the release name of FFmpeg as a whole; its libraries are numbered separately, hence
    // a line for each of them below.
    fprintf(out, "FFmpeg: %s\n", av_version_info());
    // These are function calls and not the LIBAV..._VERSION macros on purpose: the macros would
    // give the versions of the headers at compile time, while a shared library replaced since then
    // answers with its own. The name is passed by hand, so it must match the function called
    // beside it.
    library_line(out, "libavutil", avutil_version());
    library_line(out, "libavcodec", avcodec_version());
    library_line(out, "libavformat", avformat_version());
    // Asking for a version needs no set-up: no device or codec has to be registered or opened
    // first.
    library_line(out, "libavdevice", avdevice_version());
    library_line(out, "libswscale", swscale_version());
    library_line(out, "libswresample", swresample_version());
    // Each library listed needs its header in common/ffmpeg.h, which wraps them in extern "C" so
    // that the C++ linker finds the C functions.
    library_line(out, "libpostproc", postproc_version());
    // The flush comes first because stdio buffers the text: a full disk may show only when the
    // buffer is written out. ferror() then catches a write that failed earlier, when the buffer
    // filled up in mid-text, even if this last flush succeeds. If the flush fails, ferror() is not
    // asked and the result is -1. The error flag stays set until cleared, so a stream that had
    // already failed before the call gives -1 too.
    return fflush(out) == 0 && !ferror(out) ? 0 : -1;
}

// Returns nothing, so unlike with print_version() the caller is not told when the text could not
// be written.
void print_usage(FILE *out) {
    // The banner ends its line and usage_text starts with a line feed, which leaves one blank line
    // between them.
    fprintf(out, "ogvmill 0.26 - %s\n", th_version_string());
    // fputs() copies the text as it stands; fprintf() would take "%d[x%d]" for conversions and
    // read arguments that were not passed.
    fputs(usage_text, out);
    // Pushes the text out before returning, so that it stays ahead of anything the caller then
    // writes to another stream.
    fflush(out);
}
