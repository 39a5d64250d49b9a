// SPDX-License-Identifier: GPL-2.0-or-later
// Surround sound keeps its speakers: every input channel carries a tone of its own, and libvorbis,
// the ffmpeg CLI and GStreamer must each find that tone on the same speaker of the output.
#include <gtest/gtest.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "ogg_reader.h"

namespace {

constexpr int RATE = 48000;

// One tone per speaker; the LFE one stays low, where the LFE channel of AC-3 keeps it.
const std::map<std::string, int> tone = {{"FL", 440},  {"FR", 660},  {"FC", 880},
                                         {"LFE", 70},  {"BL", 1100}, {"BR", 1320},
                                         {"BC", 1540}, {"SL", 1760}, {"SR", 1980}};

// The speakers of each Vorbis position for 1 to 8 channels, and FFmpeg's and GStreamer's order
// of speakers, in which both readers give decoded channels out.
const std::vector<std::vector<std::string>> vorbis_speakers = {
    {"FC"},
    {"FL", "FR"},
    {"FL", "FC", "FR"},
    {"FL", "FR", "BL", "BR"},
    {"FL", "FC", "FR", "BL", "BR"},
    {"FL", "FC", "FR", "BL", "BR", "LFE"},
    {"FL", "FC", "FR", "SL", "SR", "BC", "LFE"},
    {"FL", "FC", "FR", "SL", "SR", "BL", "BR", "LFE"},
};
const std::vector<std::string> reader_order = {"FL", "FR", "FC", "LFE", "BL",
                                               "BR", "BC", "SL", "SR"};

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Amplitude of one frequency in samples [from, to) of a channel (Goertzel); the window holds a
// whole number of periods of every tone, so tones do not leak into each other.
double amplitude(const std::vector<float> &x, size_t from, size_t to, double freq) {
    const double w = 2 * M_PI * freq / RATE, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
    return 2 * std::hypot(re, im) / static_cast<double>(to - from);
}

// Channels as libvorbis decodes them, in the stream's own (Vorbis) order.
std::vector<std::vector<float>> libvorbis_decode(const std::string &path) {
    std::vector<std::vector<float>> out;
    for (const auto &entry : oggr::read_packets(oggr::read_pages(path))) {
        const auto &packets = entry.second;
        if (packets.empty() || packets[0].data.size() < 7 || packets[0].data[0] != 1 ||
            std::string(packets[0].data.begin() + 1, packets[0].data.begin() + 7) != "vorbis")
            continue;
        vorbis_info vi;
        vorbis_comment vc;
        vorbis_info_init(&vi);
        vorbis_comment_init(&vc);
        auto as_ogg = [](const oggr::packet &p, long no) {
            ogg_packet op{};
            op.packet = const_cast<unsigned char *>(p.data.data());
            op.bytes = static_cast<long>(p.data.size());
            op.b_o_s = p.bos;
            op.e_o_s = p.eos;
            op.granulepos = p.granulepos;
            op.packetno = no;
            return op;
        };
        bool ok = packets.size() > 3;
        for (long i = 0; ok && i < 3; ++i) {
            ogg_packet op = as_ogg(packets[i], i);
            ok = vorbis_synthesis_headerin(&vi, &vc, &op) == 0;
        }
        vorbis_dsp_state vd;
        vorbis_block vb;
        if (ok && vorbis_synthesis_init(&vd, &vi) == 0) {
            vorbis_block_init(&vd, &vb);
            out.resize(vi.channels);
            for (size_t i = 3; i < packets.size(); ++i) {
                ogg_packet op = as_ogg(packets[i], static_cast<long>(i));
                if (vorbis_synthesis(&vb, &op) == 0) vorbis_synthesis_blockin(&vd, &vb);
                float **pcm;
                int n;
                while ((n = vorbis_synthesis_pcmout(&vd, &pcm)) > 0) {
                    for (int c = 0; c < vi.channels; ++c)
                        out[c].insert(out[c].end(), pcm[c], pcm[c] + n);
                    vorbis_synthesis_read(&vd, n);
                }
            }
            vorbis_block_clear(&vb);
            vorbis_dsp_clear(&vd);
        }
        vorbis_comment_clear(&vc);
        vorbis_info_clear(&vi);
        break;
    }
    return out;
}

// Interleaved 16-bit samples of `channels` channels, split into channels.
std::vector<std::vector<float>> split(const std::string &raw, int channels) {
    std::vector<std::vector<float>> out(channels);
    const size_t frames = raw.size() / 2 / channels;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            int16_t v;
            memcpy(&v, raw.data() + (i * channels + c) * 2, 2);
            out[c].push_back(v / 32768.0f);
        }
    return out;
}

// Reorders channels a reader gives in FFmpeg's speaker order into Vorbis order.
std::vector<std::vector<float>> to_vorbis_order(std::vector<std::vector<float>> channels) {
    const int n = static_cast<int>(channels.size());
    if (n < 1 || n > 8) return {};
    std::vector<std::string> speakers = vorbis_speakers[n - 1];
    std::vector<std::string> sorted = speakers;
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) {
        return std::find(reader_order.begin(), reader_order.end(), a) <
               std::find(reader_order.begin(), reader_order.end(), b);
    });
    std::vector<std::vector<float>> out;
    for (const std::string &s : speakers)
        out.push_back(
            std::move(channels[std::find(sorted.begin(), sorted.end(), s) - sorted.begin()]));
    return out;
}

// Checks that each Vorbis position holds exactly the tones of `expected` ("FL+FC", "-": none).
void expect_tones(const std::vector<std::vector<float>> &ch,
                  const std::vector<std::string> &expected, double from_s, double to_s,
                  const std::string &what) {
    ASSERT_EQ(ch.size(), expected.size()) << what;
    const size_t from = static_cast<size_t>(from_s * RATE), to = static_cast<size_t>(to_s * RATE);
    for (size_t k = 0; k < ch.size(); ++k) {
        ASSERT_GE(ch[k].size(), to) << what << " position " << k;
        std::string heard;
        for (const auto &t : tone) {
            const double a = amplitude(ch[k], from, to, t.second);
            const bool wanted =
                ("+" + expected[k] + "+").find("+" + t.first + "+") != std::string::npos;
            if (wanted)
                EXPECT_GT(a, 0.02) << what << ": no " << t.first << " tone at position " << k;
            else
                EXPECT_LT(a, 0.005) << what << ": " << t.first << " tone at position " << k;
        }
    }
}

class ChannelOrder : public ::testing::Test {
  protected:
    e2e::scratch dir;

    // A clip of `seconds` whose channels (speaker names in layout order) each carry their tone.
    std::string tones(const std::string &name, const std::string &layout,
                      const std::string &speakers, const std::string &codec, double seconds = 1) {
        const auto names = words(speakers);
        std::string graph, inputs, map;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string label = "[a" + std::to_string(i) + "]";
            graph += "sine=f=" + std::to_string(tone.at(names[i])) +
                     ":d=" + std::to_string(seconds) + ":r=" + std::to_string(RATE) + label + ";";
            inputs += label;
            map += (i ? "|" : "") + std::to_string(i) + ".0-" + names[i];
        }
        graph += inputs + "join=inputs=" + std::to_string(names.size()) +
                 ":channel_layout=" + layout + ":map=" + map;
        const std::string path = dir / name;
        EXPECT_TRUE(e2e::make_media("-filter_complex " + e2e::q(graph) + " " + codec, path))
            << name;
        return path;
    }
};

TEST_F(ChannelOrder, EverySpeakerLandsInItsVorbisPosition) {
    const struct {
        const char *name, *layout, *speakers, *codec, *args, *expected;
    } cases[] = {
        {"st.flac", "stereo", "FL FR", "-c:a flac", "", "FL FR"},
        {"30.m4a", "3.0", "FL FR FC", "-c:a aac -b:a 192k", "", "FL FC FR"},
        // No rear centre in Vorbis' four channels: the centres are shared by their neighbours.
        {"40.m4a", "4.0", "FL FR FC BC", "-c:a aac -b:a 192k", "", "FL+FC FR+FC BC BC"},
        {"quad.flac", "quad", "FL FR BL BR", "-c:a flac", "", "FL FR BL BR"},
        {"50.ac3", "5.0(side)", "FL FR FC SL SR", "-c:a ac3", "", "FL FC FR SL SR"},
        {"51.ac3", "5.1(side)", "FL FR FC LFE SL SR", "-c:a ac3", "", "FL FC FR SL SR LFE"},
        // 16-bit at the output rate: no resampler is needed for anything but the order.
        {"51.flac", "5.1", "FL FR FC LFE BL BR", "-c:a flac", "", "FL FC FR BL BR LFE"},
        {"61.flac", "6.1", "FL FR FC LFE BC SL SR", "-c:a flac", "", "FL FC FR SL SR BC LFE"},
        {"71.flac", "7.1", "FL FR FC LFE BL BR SL SR", "-c:a flac", "", "FL FC FR SL SR BL BR LFE"},
        {"up.flac", "stereo", "FL FR", "-c:a flac", "-c 6", "FL - FR - - -"},
        {"down.flac", "5.1", "FL FR FC LFE BL BR", "-c:a flac", "-c 3", "FL+BL FC FR+BR"},
    };
    for (const auto &c : cases) {
        const std::string in = tones(c.name, c.layout, c.speakers, c.codec);
        const std::string out = in + ".ogv";
        const auto r =
            e2e::run(e2e::ogvmill() + " " + c.args + " -o " + e2e::q(out) + " " + e2e::q(in));
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(e2e::validate(out), "") << c.name;
        const auto expected = words(c.expected);
        const int n = static_cast<int>(expected.size());
        const std::string what = std::string(c.name) + " " + c.args;
        expect_tones(libvorbis_decode(out), expected, 0.25, 0.75, what + " (libvorbis)");

        const std::string raw = out + ".raw";
        ASSERT_EQ(e2e::run("ffmpeg -v error -y -i " + e2e::q(out) + " -f s16le -c:a pcm_s16le " +
                           e2e::q(raw))
                      .status,
                  0);
        expect_tones(to_vorbis_order(split(e2e::slurp(raw), n)), expected, 0.25, 0.75,
                     what + " (ffmpeg)");
        ASSERT_EQ(e2e::run("gst-launch-1.0 -q filesrc location=" + e2e::q(out) +
                           " ! oggdemux ! vorbisdec ! audioconvert ! audio/x-raw,format=S16LE"
                           " ! filesink location=" +
                           e2e::q(raw))
                      .status,
                  0);
        expect_tones(to_vorbis_order(split(e2e::slurp(raw), n)), expected, 0.25, 0.75,
                     what + " (GStreamer)");
    }
}

TEST_F(ChannelOrder, MidStreamLayoutChangeKeepsTheOrder) {
    // A broadcast switching from 5.1 to stereo: the stream stays six channels, and the stereo
    // part lands on the front left and right speakers.
    const std::string six = tones("six.ts", "5.1(side)", "FL FR FC LFE SL SR", "-c:a ac3");
    const std::string two = tones("two.ts", "stereo", "FL FR", "-c:a ac3");
    const std::string in = dir / "both.ts", out = dir / "both.ogv";
    ASSERT_EQ(e2e::run("cat " + e2e::q(six) + " " + e2e::q(two) + " > " + e2e::q(in)).status, 0);
    const auto r = e2e::run(e2e::ogvmill() + " -o " + e2e::q(out) + " " + e2e::q(in));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto ch = libvorbis_decode(out);
    expect_tones(ch, words("FL FC FR SL SR LFE"), 0.25, 0.75, "5.1 part");
    expect_tones(ch, words("FL - FR - - -"), 1.25, 1.75, "stereo part");
}

}  // namespace
