// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg Skeleton track: one fishead, a fisbone per stream, an empty end packet.
#include "skeleton.h"

#include <climits>
#include <cstring>

#include "page_writer.h"

namespace {

// Builds the Skeleton packets as little-endian byte layouts, queues them in the shared stream
// info->so and writes the resulting pages to the output. The calls follow file order: the first
// page, then the fisbones, then the empty end packet, whose position after writing becomes
// content_offset. Once indexing is complete, the head is rebuilt with the real times, length and
// offset and written over the first page. That works only because the rebuilt fishead has the same
// size and serial number as the one it replaces.
void put_le(unsigned char *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ogg_stream_packetin copies the payload into the stream, so callers may pass a stack buffer and
// refill it for the next packet.
void submit(ogg_stream_state *os, unsigned char *data, long bytes, int bos, int eos) {
    ogg_packet op{};
    op.packet = data;
    op.bytes = bytes;
    op.b_o_s = bos;
    op.e_o_s = eos;
    op.granulepos = 0;
    ogg_stream_packetin(os, &op);
}

// Takes exactly one page with ogg_stream_pageout and writes it.
void write_one_page(oggmux_info *info) {
    ogg_page og;
    // A small packet normally waits in the stream until a page fills up, but libogg releases a
    // stream's first page at once, so pageout is enough here while later pages need a flush.
    if (ogg_stream_pageout(&info->so, &og) != 1) fatal("Internal Ogg library error.\n");
    write_page(info, &og);
}

}  // namespace

int fishead_bytes(int minor, const fishead_fields &f, unsigned char *out) {
    if (minor != 0 && minor != 3) return 0;
    const int size = minor == 0 ? FISHEAD_3_0_SIZE : FISHEAD_3_3_SIZE;
    memset(out, 0, size);
    // Eight bytes take in the seven letters and the string's terminating zero.
    memcpy(out, "fishead", 8);
    put_le(out + 8, 3, 2);
    put_le(out + 10, minor, 2);
    put_le(out + 12, 0, 8);  // presentation time
    put_le(out + 20, 1000, 8);
    put_le(out + 28, 0, 8);     // base time
    put_le(out + 36, 1000, 8);  // 20 bytes of UTC time stay zero
    // The six extra values fill bytes 64 to 111, which gives the 112 bytes of the larger size.
    // Times are numerator and denominator pairs: 1500 over 1000 is 1.5 seconds.
    if (minor == 3) {
        put_le(out + 64, f.first_sample_time, 8);
        put_le(out + 72, 1000, 8);
        put_le(out + 80, f.last_sample_time, 8);
        put_le(out + 88, 1000, 8);
        put_le(out + 96, f.segment_length, 8);
        put_le(out + 104, f.content_offset, 8);
    }
    return size;
}

int fisbone_bytes(const fisbone_fields &f, unsigned char *out) {
    const int type_len = static_cast<int>(strlen(f.content_type));
    // The type string is stored without its terminating zero. The longest one used here, for Kate,
    // has 34 characters, and 52 + 34 = 86 is exactly FISBONE_MAX_SIZE, so a longer type needs a
    // larger constant.
    const int size = 52 + type_len;
    memset(out, 0, 52);
    memcpy(out, "fisbone", 8);
    put_le(out + 8, 44, 4);  // message headers start at 52, counted from byte 8
    put_le(out + 12, f.serial, 4);
    put_le(out + 16, f.headers, 4);
    put_le(out + 20, f.granule_numerator, 8);
    put_le(out + 28, f.granule_denominator, 8);
    put_le(out + 36, 0, 8);  // start granule
    put_le(out + 44, f.preroll, 4);
    out[48] = f.granule_shift;
    memcpy(out + 52, f.content_type, type_len);
    return size;
}

int64_t first_sample_time(const oggmux_info *info) {
    // Starts at the largest value so that any present stream's time replaces it; with no stream
    // present, INT64_MAX is returned as it is.
    int64_t t = INT64_MAX;
    if (!info->audio_only && info->theora_index.start_time < t) t = info->theora_index.start_time;
    if (!info->video_only && info->vorbis_index.start_time < t) t = info->vorbis_index.start_time;
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            if (info->kate_streams[i].index.start_time < t)
                t = info->kate_streams[i].index.start_time;
    return t;
}

int64_t last_sample_time(const oggmux_info *info) {
    int64_t t = INT64_MIN;
    if (!info->audio_only && info->theora_index.end_time > t) t = info->theora_index.end_time;
    if (!info->video_only && info->vorbis_index.end_time > t) t = info->vorbis_index.end_time;
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            if (info->kate_streams[i].index.end_time > t) t = info->kate_streams[i].index.end_time;
    return t;
}

int64_t output_file_length(oggmux_info *info) {
    const int64_t here = ftello(info->outfile);
    int64_t length = -1;
    if (here != -1 && fseeko(info->outfile, 0, SEEK_END) == 0) length = ftello(info->outfile);
    // Failing to return to the old position counts as an error even when the length was measured,
    // because the next write would land in the wrong place.
    if (here == -1 || length == -1 || fseeko(info->outfile, here, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: Can't seek output file to write index!\n");
        return -1;
    }
    return length;
}

void add_fishead_packet(oggmux_info *info, int major, int minor) {
    if (major != 3 || (minor != 0 && minor != 3)) fatal("ERROR: Unknown skeleton version\n");
    // Until indexing is complete, both times and the length stay -1 as placeholders. The packet
    // has its full size from the start, so the final values can later replace them in place.
    fishead_fields f{-1, -1, -1, info->content_offset};
    if (minor == 3 && info->with_seek_index && info->indexing_complete) {
        f.first_sample_time = first_sample_time(info);
        f.last_sample_time = last_sample_time(info);
        f.segment_length = output_file_length(info);
    }
    unsigned char bytes[FISHEAD_3_3_SIZE];
    const int n = fishead_bytes(minor, f, bytes);
    submit(&info->so, bytes, n, 1, 0);
}

void add_fisbone_packets(oggmux_info *info) {
    unsigned char bytes[FISBONE_MAX_SIZE];
    if (!info->audio_only) {
        // The serial number and granule rate are read from the encoder state, so the streams must
        // be set up before this call. A rate of 30000/1001 is stored as its two parts, without
        // rounding.
        const fisbone_fields f{static_cast<uint32_t>(info->to.serialno),
                               3,
                               static_cast<int64_t>(info->ti.fps_numerator),
                               static_cast<int64_t>(info->ti.fps_denominator),
                               0,
                               static_cast<unsigned char>(info->ti.keyframe_granule_shift),
                               "Content-Type: video/theora\r\n"};
        submit(&info->so, bytes, fisbone_bytes(f, bytes), 0, 0);
    }
    if (!info->video_only) {
        const fisbone_fields f{static_cast<uint32_t>(info->vo.serialno),
                               3,
                               static_cast<int64_t>(info->sample_rate),
                               1,
                               2,
                               0,
                               "Content-Type: audio/vorbis\r\n"};
        submit(&info->so, bytes, fisbone_bytes(f, bytes), 0, 0);
    }
    if (info->with_kate) {
        for (int i = 0; i < info->n_kate_streams; ++i) {
            const oggmux_kate_stream &ks = info->kate_streams[i];
            const fisbone_fields f{static_cast<uint32_t>(ks.ko.serialno),
                                   static_cast<uint32_t>(ks.ki.num_headers),
                                   static_cast<int64_t>(ks.ki.gps_numerator),
                                   static_cast<int64_t>(ks.ki.gps_denominator),
                                   0,
                                   ks.ki.granule_shift,
                                   "Content-Type: application/x-kate\r\n"};
            submit(&info->so, bytes, fisbone_bytes(f, bytes), 0, 0);
        }
    }
}

void write_skeleton_bos_page(oggmux_info *info) {
    const bool index_requested = info->with_seek_index != 0;
    // Indexing stays off during the trial write and comes back below only if it was requested and
    // output_seekable is exactly 1.
    info->with_seek_index = 0;

    ogg_stream_init(&info->so, oggmux_next_serial());
    add_fishead_packet(info, 3, 0);
    write_one_page(info);

    if (index_requested && info->output_seekable != 1)
        fprintf(stderr,
                "WARNING: Can't write keyframe-seek-index into non-seekable output stream!\n");
    info->with_seek_index = index_requested && info->output_seekable == 1;
    if (!info->with_seek_index) return;

    // The index needs the larger 3.3 fishead; it replaces the 3.0 page written to test the output.
    if (fseeko(info->outfile, 0, SEEK_SET) != 0)
        fatal("ERROR: failed to seek in seekable output file!?!\n");
    // The second fishead starts a fresh stream, so its page is again a first page with sequence
    // number 0. At 28 header bytes plus 112 it takes 140 bytes and fully covers the earlier page
    // of 28 + 64 = 92.
    ogg_stream_clear(&info->so);
    ogg_stream_init(&info->so, oggmux_next_serial());
    add_fishead_packet(info, 3, 3);
    write_one_page(info);
}

void write_fisbone_pages(oggmux_info *info) {
    add_fisbone_packets(info);
    ogg_page og;
    int r;
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) write_page(info, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
}

void write_skeleton_eos_page(oggmux_info *info) {
    // An empty packet still takes one entry in the page's segment table, so the flush has a page
    // to give out.
    submit(&info->so, nullptr, 0, 0, 1);
    ogg_page og;
    const int r = ogg_stream_flush(&info->so, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
    if (r > 0) write_page(info, &og);
    info->content_offset = ftello(info->outfile);
}

int rewrite_skeleton_head(oggmux_info *info) {
    // The serial number must be saved first, since ogg_stream_clear zeroes the whole stream state.
    const int serial = info->so.serialno;
    ogg_stream_clear(&info->so);
    ogg_stream_init(&info->so, serial);
    add_fishead_packet(info, 3, 3);
    ogg_page og;
    if (ogg_stream_flush(&info->so, &og) != 1) fatal("Internal Ogg library error.\n");
    if (fseeko(info->outfile, 0, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: Can't seek output file to rewrite skeleton BOS!\n");
        return -1;
    }
    write_page(info, &og);

    // The fisbones are unchanged on disk; they are replayed only to bring the stream's page
    // sequence to where the first index placeholder began.
    add_fisbone_packets(info);
    int r;
    // Each flush advances the page number and the page is dropped. The loop must split pages just
    // as write_fisbone_pages does: with the fishead as page 0 and the fisbones on page 1, the next
    // page gets number 2.
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) {
    }
    if (r < 0) fatal("Internal Ogg library error.\n");
    return 0;
}
