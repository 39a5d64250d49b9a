// SPDX-License-Identifier: GPL-2.0-or-later
// The Ogg Skeleton track: one fishead, a fisbone per stream, an empty end packet.
#include "ogg/skeleton.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ogg/page_writer.h"

namespace {

// Stores v least significant byte first: 1000 in 8 bytes becomes e8 03 and six zeros. A negative
// argument arrives converted to uint64_t, so -1 fills its field with 0xff. bytes may be at most 8,
// since a shift by 64 bits is undefined.
void put_le(unsigned char *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// ogg_stream_packetin copies the data into the stream, so callers may pass a stack buffer and
// reuse it straight away, as add_fisbone_packets does for one fisbone after another.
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
void write_one_page(mux_info *info) {
    ogg_page og;
    // pageout normally holds data back until a page is full, but libogg releases a stream's first
    // page at once. This helper therefore suits only the fishead, not later small packets.
    if (ogg_stream_pageout(&info->so, &og) != 1) fatal("Internal Ogg library error.\n");
    write_page(info, &og);
}

}  // namespace

// Builds the fishead in out and returns its length, or 0 with out untouched for a minor version
// other than 0 and 3. Fields that are not set explicitly stay zero from the memset.
int fishead_bytes(int minor, const fishead_fields &f, unsigned char *out) {
    if (minor != 0 && minor != 3) return 0;
    const int size = minor == 0 ? FISHEAD_3_0_SIZE : FISHEAD_3_3_SIZE;
    memset(out, 0, size);
    // Eight bytes: the seven letters and the literal's terminating zero, which is part of the
    // identifier.
    memcpy(out, "fishead", 8);
    put_le(out + 8, 3, 2);
    put_le(out + 10, minor, 2);
    put_le(out + 12, 0, 8);  // presentation time
    // Times are fractions, numerator then denominator; a denominator of 1000 makes the numerators
    // milliseconds, the unit the seek index uses too.
    put_le(out + 20, 1000, 8);
    put_le(out + 28, 0, 8);     // base time
    put_le(out + 36, 1000, 8);  // 20 bytes of UTC time stay zero
    // The common fields end at byte 64 (36 + 8 + 20), and the 3.3 fields follow from there to byte
    // 112. For 3.0 they must not be written, as they lie past the length returned.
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

// Builds a fisbone of 52 fixed bytes plus the message header text, without its terminating zero.
// For the Theora type, 28 characters, the result is 80 bytes. out must have room for both parts.
int fisbone_bytes(const fisbone_fields &f, unsigned char *out) {
    const int type_len = static_cast<int>(strlen(f.content_type));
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

// Earliest start in ms over the streams present in the output. A stream that got no packet still
// holds INT64_MAX from seek_index_init and so cannot win; if no stream got one, INT64_MAX is the
// result.
int64_t first_sample_time(const mux_info *info) {
    int64_t t = INT64_MAX;
    if (!info->audio_only && info->theora_index.start_time < t) t = info->theora_index.start_time;
    if (!info->video_only && info->vorbis_index.start_time < t) t = info->vorbis_index.start_time;
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            if (info->kate_streams[i].index.start_time < t)
                t = info->kate_streams[i].index.start_time;
    return t;
}

// Counterpart of first_sample_time: latest end in ms, with INT64_MIN as the value of a stream
// without packets.
int64_t last_sample_time(const mux_info *info) {
    int64_t t = INT64_MIN;
    if (!info->audio_only && info->theora_index.end_time > t) t = info->theora_index.end_time;
    if (!info->video_only && info->vorbis_index.end_time > t) t = info->vorbis_index.end_time;
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            if (info->kate_streams[i].index.end_time > t) t = info->kate_streams[i].index.end_time;
    return t;
}

// Measures the file by seeking to its end and then back, so the caller's write position is kept.
// Returns -1 after a message when any of these steps fails, including the seek back.
int64_t output_file_length(mux_info *info) {
    const int64_t here = ftello(info->outfile);
    int64_t length = -1;
    if (here != -1 && fseeko(info->outfile, 0, SEEK_END) == 0) length = ftello(info->outfile);
    if (here == -1 || length == -1 || fseeko(info->outfile, here, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: Can't seek output file to write index!\n");
        return -1;
    }
    return length;
}

void add_fishead_packet(mux_info *info, int major, int minor) {
    if (major != 3 || (minor != 0 && minor != 3)) fatal("ERROR: Unknown skeleton version\n");
    // The -1 values go out as fields of 0xff bytes and mean not yet known. They stay in the
    // fishead written at the start and are replaced when rewrite_skeleton_head builds it again
    // after write_seek_index has set indexing_complete.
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

// Queues one fisbone per stream in the order Theora, Vorbis, Kate. The serial numbers come from
// the stream states, which must be initialised before. rewrite_skeleton_head calls this again and
// relies on getting the same packets, so nothing here may depend on when it runs.
void add_fisbone_packets(mux_info *info) {
    unsigned char bytes[FISBONE_MAX_SIZE];
    if (!info->audio_only) {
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
        // Granules are samples, hence the rate over 1 and no granule shift. The preroll of 2 tells
        // a player to start two packets early, because Vorbis blocks overlap.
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

void write_skeleton_bos_page(mux_info *info) {
    const bool index_requested = info->with_seek_index != 0;
    info->with_seek_index = 0;

    ogg_stream_init(&info->so, oggmux_next_serial());
    add_fishead_packet(info, 3, 0);
    write_one_page(info);

    if (index_requested && info->output_seekable != 1)
        fprintf(stderr,
                "WARNING: Can't write keyframe-seek-index into non-seekable output stream!\n");
    // From here on with_seek_index means requested and possible; other functions test it without
    // looking at output_seekable again.
    info->with_seek_index = index_requested && info->output_seekable == 1;
    if (!info->with_seek_index) return;

    // The index needs the larger 3.3 fishead; it replaces the 3.0 page written to test the output.
    if (fseeko(info->outfile, 0, SEEK_SET) != 0)
        fatal("ERROR: failed to seek in seekable output file!?!\n");
    // A fresh stream restarts the page sequence at 0, so the replacement is again a proper first
    // page. Being longer than the 3.0 page, it covers that page completely.
    ogg_stream_clear(&info->so);
    ogg_stream_init(&info->so, oggmux_next_serial());
    add_fishead_packet(info, 3, 3);
    write_one_page(info);
}

// Uses flush rather than pageout, since a few short fisbones would not fill a page and would
// otherwise stay queued.
void write_fisbone_pages(mux_info *info) {
    add_fisbone_packets(info);
    ogg_page og;
    int r;
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) write_page(info, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
}

// Closes the Skeleton track with an empty packet that carries the end-of-stream flag. The position
// after its page becomes content_offset, which the fishead reports once it is rewritten.
void write_skeleton_eos_page(mux_info *info) {
    submit(&info->so, nullptr, 0, 0, 1);
    ogg_page og;
    const int r = ogg_stream_flush(&info->so, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
    if (r > 0) write_page(info, &og);
    info->content_offset = ftello(info->outfile);
}

// Replaces the fishead page in place with the final times and length. The stream is rebuilt with
// its old serial number, so its pages count from 0 again: with the fishead on page 0 and the
// fisbones on page 1, the next index page is number 2, as on disk. write_index_pages depends on
// this state.
int rewrite_skeleton_head(mux_info *info) {
    const int serial = info->so.serialno;
    ogg_stream_clear(&info->so);
    ogg_stream_init(&info->so, serial);
    // Measures the file length on the way, which moves the file position and restores it; the seek
    // to 0 comes after.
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
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) {
    }
    if (r < 0) fatal("Internal Ogg library error.\n");
    return 0;
}

// The keyframe index, written into the Skeleton track.

FILE *index_report_stream(const mux_info *info) {
    // A front end reads standard output as JSON lines: plain text there would break them.
    if (info->frontend == stdout) return stderr;
    // With "-o -" redirected to a file the output is seekable and gets an index; text on
    // standard output would then land inside the Ogg file.
    struct stat out, std_out;
    // Equal device and inode numbers mean the same file, even when it was opened through different
    // descriptors. If either fstat fails, the report goes to standard output.
    if (info->outfile && fstat(fileno(info->outfile), &out) == 0 &&
        fstat(STDOUT_FILENO, &std_out) == 0 && out.st_dev == std_out.st_dev &&
        out.st_ino == std_out.st_ino)
        return stderr;
    return stdout;
}

namespace {

// Queues an index packet on the Skeleton stream, which must hold nothing else, and frees it.
void submit_index_packet(mux_info *info, ogg_packet *op) {
    ogg_page og;
    // A packet left over here would share a page with the index packet and shift the index pages
    // from their place. The flush stands outside the assert so that it also runs when asserts are
    // disabled.
    const int pending = ogg_stream_flush(&info->so, &og);
    assert(pending == 0);
    (void)pending;
    ogg_stream_packetin(&info->so, op);
    free(op->packet);
}

}  // namespace

// Reserves room for one stream's index by writing a packet with no keypoints, to be overwritten
// later at the same size. For 600 s and an interval of 2000 ms there are 302 keypoints of at most
// 9 + 3 bytes, so 3624 bytes are reserved.
int write_index_placeholder_for_stream(mux_info *info, seek_index *index, uint32_t serial) {
    const int n = keypoints_for_duration(index, info->duration);
    if (index->packet_size == -1) {
        // The product is taken in double because it can exceed an int. A value capped at INT_MAX
        // is then refused by create_index_packet, which ends in the error message below.
        const double worst = static_cast<double>(n) * keypoint_bytes(index, info->duration);
        index->packet_size = static_cast<int>(std::fmin(worst, INT_MAX));
    }
    // A negative reserve (option or interval) leaves room for no keypoint rather than for a
    // packet shorter than its own header.
    if (index->packet_size < 0) index->packet_size = 0;
    ogg_packet op;
    if (create_index_packet(index->packet_size, &op, serial, 0) != 0) {
        fprintf(stderr, "ERROR: Can't allocate %d bytes for keyframe index.\n", index->packet_size);
        return -1;
    }
    seek_index_set_max_keypoints(index, n);
    // Must be read before this stream's placeholder pages go out: write_index_pages seeks back to
    // exactly this offset.
    index->page_location = ftello(info->outfile);

    submit_index_packet(info, &op);
    ogg_page og;
    int r;
    while ((r = ogg_stream_flush(&info->so, &og)) > 0) {
        assert(index->page_location != 0);
        write_page(info, &og);
    }
    if (r < 0) fatal("Internal Ogg library error.\n");
    return 0;
}

// Writes the placeholders in the order Theora, Vorbis, Kate. write_seek_index must go through the
// streams in the same order, because page sequence numbers run on from one index to the next. A
// reserve of -1 leaves the size to be computed from the duration; the Kate reserve applies to each
// Kate stream separately.
int write_index_placeholders(mux_info *info) {
    if (info->theora_index_reserve != -1)
        info->theora_index.packet_size = info->theora_index_reserve;
    if (!info->audio_only &&
        write_index_placeholder_for_stream(info, &info->theora_index, info->to.serialno) != 0)
        return -1;
    if (info->vorbis_index_reserve != -1)
        info->vorbis_index.packet_size = info->vorbis_index_reserve;
    if (!info->video_only &&
        write_index_placeholder_for_stream(info, &info->vorbis_index, info->vo.serialno) != 0)
        return -1;
    if (info->with_kate) {
        for (int i = 0; i < info->n_kate_streams; ++i) {
            oggmux_kate_stream *ks = &info->kate_streams[i];
            if (info->kate_index_reserve != -1) ks->index.packet_size = info->kate_index_reserve;
            if (write_index_placeholder_for_stream(info, &ks->index, ks->ko.serialno) != 0)
                return -1;
        }
    }
    return 0;
}

namespace {

// Feeds `so` the packet that is already on disk at the placeholder and drops its pages, so that
// later index pages keep their sequence numbers.
int replay_placeholder(mux_info *info, seek_index *index, uint32_t serial) {
    ogg_packet op;
    if (create_index_packet(index->packet_size, &op, serial, 0) != 0) return -1;
    ogg_stream_packetin(&info->so, &op);
    free(op.packet);
    ogg_page og;
    // The page count depends on the packet's length, not its contents, so dropping these pages
    // advances the sequence by just what the placeholder took. The file keeps its index with zero
    // keypoints.
    while (ogg_stream_flush(&info->so, &og) > 0) {
    }
    return 0;
}

}  // namespace

// Fills one stream's placeholder with the keypoints that choose_keypoints picks by rank and
// headers. The Skeleton stream must stand at the placeholder's page number, which
// rewrite_skeleton_head and the calls for the preceding streams ensure.
int write_index_pages(seek_index *index, const char *name, mux_info *info, uint32_t serial,
                      int rank, int headers) {
    // No placeholder was written for this stream (it failed), so there is nothing to fill.
    if (index->page_location <= 0) return -1;
    if (index->max_keypoints <= 0 || index->packet_num <= 0)
        return replay_placeholder(info, index, serial);

    auto *keypoints =
        static_cast<seek_keypoint *>(malloc(sizeof(seek_keypoint) * index->max_keypoints));
    if (!keypoints) {
        fprintf(stderr, "ERROR: malloc failure in rewrite_index_page\n");
        return -1;
    }
    const keypoint_choice c = choose_keypoints(index, rank, headers, keypoints);
    FILE *report = index_report_stream(info);
    // total counts the bytes of the whole choice, so it is the reserve to suggest for a rerun. It
    // grows with each keypoint, so those that fit are the first ones and the dropped ones lie at
    // the end.
    if (c.total > index->packet_size)
        fprintf(report,
                "WARNING: Underestimated space for %s keyframe index, dropped %d keyframes, only "
                "part of the file may be indexed. Rerun with --%s-index-reserve %d to ensure a "
                "complete index, or use OggIndex to re-index.\n",
                name, c.count - c.fitting, name, c.total);
    else if (c.total < index->packet_size && !info->quiet)  // advice, not a fault: -q drops it
        fprintf(report,
                "Allocated %d bytes for %s keyframe index, %d are unused. Rerun with "
                "'--%s-index-reserve %d' to encode with the optimal sized %s index, or use "
                "OggIndex to re-index.\n",
                index->packet_size, name, index->packet_size - c.total, name, c.total, name);

    ogg_packet op;
    // The packet has the placeholder's size whatever number of keypoints fits; the area left over
    // keeps its 0xff filling.
    if (create_index_packet(index->packet_size, &op, serial, c.fitting) != 0) {
        free(keypoints);
        return -1;
    }
    unsigned char *p = op.packet + INDEX_HEADER_SIZE;
    const unsigned char *end = op.packet + op.bytes;
    // Keypoints are stored as differences from the one before, the first from zero: offsets 5000
    // and 90000 become 5000 and 85000. choose_keypoints sized them the same way, so the fitting
    // ones do not run past end.
    int64_t prev_offset = 0, prev_time = 0;
    for (int i = 0; i < c.fitting; ++i) {
        p = write_vl_int(p, end, keypoints[i].offset - prev_offset);
        p = write_vl_int(p, end, keypoints[i].time - prev_time);
        prev_offset = keypoints[i].offset;
        prev_time = keypoints[i].time;
    }
    free(keypoints);

    submit_index_packet(info, &op);
    ogg_page og;

    if (fseeko(info->outfile, index->page_location, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: Can't seek output file to write index.!\n");
        return -1;
    }
    // pageout gives the pages with a full segment table and the flush below the remainder. As the
    // packet is as long as the placeholder, the pages split alike and cover the old ones exactly.
    while (ogg_stream_pageout(&info->so, &og) > 0) {
        // Bits 2 and 4 mark a stream's first and last page. Index pages lie between the fishead
        // and the closing page, so neither may be set; bit 1, a continued packet, is normal for a
        // long index.
        assert(!(og.header[5] & 0x6));
        write_page(info, &og);
    }
    if (ogg_stream_flush(&info->so, &og) > 0) {
        assert(!(og.header[5] & 0x6));
        write_page(info, &og);
    }
    return 0;
}

// Fills the indexes once the streams are written, stopping with -1 at the first failure. On
// success the file position is left inside the Skeleton, not at the end of the file.
int write_seek_index(mux_info *info) {
    assert(info->with_seek_index);
    // Has to precede the rewrite: add_fishead_packet fills in the times and file length only when
    // this is set.
    info->indexing_complete = 1;
    if (rewrite_skeleton_head(info) != 0) return -1;

    if (!info->quiet) fputc('\n', index_report_stream(info));
    if (!info->audio_only &&
        write_index_pages(&info->theora_index, "theora", info, info->to.serialno, 1, 3) != 0)
        return -1;
    if (!info->video_only &&
        write_index_pages(&info->vorbis_index, "vorbis", info, info->vo.serialno, 2, 3) != 0)
        return -1;
    if (info->with_kate) {
        for (int i = 0; i < info->n_kate_streams; ++i) {
            oggmux_kate_stream *ks = &info->kate_streams[i];
            if (write_index_pages(&ks->index, "kate", info, ks->ko.serialno, 1,
                                  ks->ki.num_headers) != 0)
                return -1;
        }
    }
    return 0;
}
