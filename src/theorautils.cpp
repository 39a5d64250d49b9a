// The Ogg multiplexer: turns pictures, samples and subtitle events into pages and writes them in
// time order.
#include "theorautils.h"

#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "progress.h"
#include "seek_index.h"
#include "skeleton.h"
#include "twopass.h"

#include <vorbis/vorbisenc.h>

namespace {

// A data page that failed to reach the output leaves a broken file: the run goes on but must
// not end as a success.
bool page_write_failed;

// Copies a page out of a logical stream into a slot buffer that only ever grows.
void copy_page(const ogg_page &og, unsigned char **buf, int *capacity, int *len) {
    // The page's header and body are two separate areas that the next call on the logical stream
    // may reuse, so they are joined here into one block that the slot owns. The write functions
    // later find the split again from the header.
    const long n = og.header_len + og.body_len;
    if (n > *capacity) {
        auto *grown = static_cast<unsigned char *>(realloc(*buf, n));
        // On failure the old block is still held by *buf. The run ends here, so nothing has to
        // restore the slot.
        if (!grown) fatal("Out of memory.\n");
        *buf = grown;
        *capacity = static_cast<int>(n);
    }
    memcpy(*buf, og.header, og.header_len);
    memcpy(*buf + og.header_len, og.body, og.body_len);
    *len = static_cast<int>(n);
}

// Average rate so far in kilobits per second, for the progress display: 250000 bytes over 10
// seconds give 200. Zero seconds make the quotient infinite or NaN, and that, like a value too
// large for int, gives 0.
int kbps(int64_t bytes, double seconds) {
    const double rate = std::nearbyint(bytes * 8 / seconds * 0.001);
    if (!std::isfinite(rate) || rate < 0 || rate > 2147483647.0) return 0;
    return static_cast<int>(rate);
}

// Writes the held page of one slot; shared by the video, audio and Kate slot writers.
struct slot_write {
    // Header and body in one block, as copy_page leaves them. The slot keeps ownership of it.
    unsigned char *page;
    int len;
    int64_t *bytesout;
    // Count of packets put into the logical stream and not yet completed on a written page.
    // take_page uses it to force a page out.
    int *pkg;
    seek_index *index;
    const char *short_write_message;
};

void write_slot_page(oggmux_info *info, const slot_write &w) {
    // Read before the write, because the index needs the position where the page begins.
    const int64_t offset = ftello(info->outfile);
    ogg_page og;
    og.header = w.page;
    // An Ogg page header is 27 fixed bytes followed by one length byte per segment, and byte 26
    // holds the number of segments. A page of 3 segments has a 30-byte header.
    og.header_len = 27 + w.page[26];
    og.body = w.page + og.header_len;
    og.body_len = w.len - og.header_len;
    // Counts packets that end on this page. One that continues on the next page stays in the
    // pending count until its last part is written.
    const int completed = ogg_page_packets(&og);
    const int beginning = packets_starting_on_page(w.page);

    // A short write is reported and remembered but does not stop the run. oggmux_close reads the
    // flag and ends with a failure, and the bytes are left out of the total.
    if (fwrite(w.page, 1, w.len, info->outfile) < static_cast<size_t>(w.len)) {
        fprintf(stderr, "%s", w.short_write_message);
        page_write_failed = true;
    } else
        *w.bytesout += w.len;
    *w.pkg -= completed;
    if (seek_index_add_page(w.index, offset, beginning) != 0) fatal("Out of memory.\n");
}

void write_video_page(oggmux_info *info) {
    write_slot_page(info, {info->video_page, info->video_page_len, &info->video_bytesout,
                           &info->v_pkg, &info->theora_index, "error writing video page\n"});
    // Frees the slot, so the next round of oggmux_flush can take another page. videotime was set
    // when this page was taken, so the rate covers the stream up to this page.
    info->video_page_valid = 0;
    info->vkbps = kbps(info->video_bytesout, info->videotime);
    print_stats(info, info->videotime);
}

void write_audio_page(oggmux_info *info) {
    write_slot_page(info, {info->audio_page, info->audio_page_len, &info->audio_bytesout,
                           &info->a_pkg, &info->vorbis_index, "error writing audio page\n"});
    info->audio_page_valid = 0;
    info->akbps = kbps(info->audio_bytesout, info->audiotime);
    print_stats(info, info->audiotime);
}

// The byte total and the pending count are shared by the Kate streams, while the slot and the
// index belong to one stream. No rate is worked out for them.
void write_kate_page(oggmux_info *info, int idx) {
    oggmux_kate_stream *ks = &info->kate_streams[idx];
    write_slot_page(info, {ks->page, ks->page_len, &info->kate_bytesout, &info->k_pkg, &ks->index,
                           "error writing kate page\n"});
    ks->page_valid = 0;
}

// Takes exactly one page with ogg_stream_pageout and writes it: the BOS page of a stream.
void write_bos_page(oggmux_info *info, ogg_stream_state *os) {
    ogg_page og;
    // The library gives out the first packet of a stream at once, without waiting for a full page.
    // Call this when just the first header packet is in, or others could share the page.
    if (ogg_stream_pageout(os, &og) != 1) fatal("Internal Ogg library error.\n");
    write_page(info, &og);
}

void vorbis_setup(oggmux_info *info) {
    vorbis_info_init(&info->vi);
    int ret;
    // A quality above -99 selects variable bitrate. Otherwise the nominal bitrate is used, and the
    // -1 on either side of it leaves the maximum and minimum unset.
    if (info->vorbis_quality > -99)
        ret = vorbis_encode_init_vbr(&info->vi, info->channels, info->sample_rate,
                                     static_cast<float>(info->vorbis_quality));
    else
        ret = vorbis_encode_init(&info->vi, info->channels, info->sample_rate, -1,
                                 info->vorbis_bitrate, -1);
    if (ret != 0)
        fatal(
            "The Vorbis encoder could not set up a mode according to\n"
            "the requested quality or bitrate.\n\n");
    // The analysis state is built from the mode chosen above, and the block from the analysis
    // state. oggmux_close takes them down in the reverse order.
    vorbis_analysis_init(&info->vd, &info->vi);
    vorbis_block_init(&info->vd, &info->vb);
    seek_index_init(&info->vorbis_index, info->index_interval);
}

// The identification header goes out now on a page of its own. The comment and setup headers stay
// in the logical stream until flush_stream_headers, because Ogg wants the first pages of the
// streams ahead of their other pages.
void vorbis_headers(oggmux_info *info) {
    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&info->vd, &info->vc, &header, &header_comm, &header_code);
    ogg_stream_packetin(&info->vo, &header);
    write_bos_page(info, &info->vo);
    ogg_stream_packetin(&info->vo, &header_comm);
    ogg_stream_packetin(&info->vo, &header_code);
}

// Forces out what is left of the headers even when it does not fill a page, so the first data
// packet starts on a fresh page.
void flush_stream_headers(oggmux_info *info, ogg_stream_state *os) {
    ogg_page og;
    int r;
    while ((r = ogg_stream_flush(os, &og)) > 0) write_page(info, &og);
    if (r < 0) fatal("Internal Ogg library error.\n");
}

// Fills an empty slot from a logical stream: forced when many packets are pending, else only
// when the library's fill rule says a page is due.
bool take_page(ogg_stream_state *os, int pending, ogg_page *og) {
    // From 23 pending packets on, a page is cut whatever its size, which bounds how long small
    // packets wait. If the flush finds nothing, the normal rule is still tried.
    if (pending > 22 && ogg_stream_flush(os, og) > 0) return true;
    return ogg_stream_pageout(os, og) > 0;
}

void record_theora_packet(oggmux_info *info, const ogg_packet &op) {
    const int64_t frame = th_granule_frame(info->td, op.granulepos);
    // Times are in milliseconds, multiplied before dividing so that rounding does not add up from
    // frame to frame. At 30000/1001 frames per second, frame 3 runs from 3 * 1001000 / 30000 = 100
    // to 4 * 1001000 / 30000 = 133, and frame 4 starts at that same 133.
    const int32_t den_ms = static_cast<int32_t>(info->ti.fps_denominator * 1000u);
    const int64_t start = frame * den_ms / info->ti.fps_numerator;
    const int64_t end = (frame + 1) * den_ms / info->ti.fps_numerator;
    seek_index_add_packet(&info->theora_index, static_cast<int>(op.packetno), start, end,
                          th_packet_iskeyframe(const_cast<ogg_packet *>(&op)) > 0);
}

// Cuts every page the Theora stream holds and queues it for the video slot.
void queue_video_pages(oggmux_info *info) {
    ogg_page og;
    int r;
    // Flushing, rather than asking for a due page, empties the stream completely, so the next
    // packet put in begins a new page. A large keyframe can give several pages here.
    while ((r = ogg_stream_flush(&info->to, &og)) > 0) {
        const int n = static_cast<int>(og.header_len + og.body_len);
        if (info->video_queue_len + n > info->video_queue_capacity) {
            // Pages are appended behind those already waiting. Space before video_queue_pos is not
            // reclaimed until take_video_page has read the queue to its end and reset both
            // positions.
            const int wanted = info->video_queue_len + n;
            auto *grown = static_cast<unsigned char *>(realloc(info->video_queue, wanted));
            if (!grown) fatal("Out of memory.\n");
            info->video_queue = grown;
            info->video_queue_capacity = wanted;
        }
        unsigned char *at = info->video_queue + info->video_queue_len;
        memcpy(at, og.header, og.header_len);
        memcpy(at + og.header_len, og.body, og.body_len);
        info->video_queue_len += n;
    }
    if (r < 0) fatal("Internal Ogg library error.\n");
}

// The next Theora page: a queued one first, else what the stream's fill rule gives.
bool take_video_page(oggmux_info *info, ogg_page *og) {
    // Queued pages were cut before anything now in the stream, so they must leave first to keep
    // the page order.
    if (info->video_queue_pos < info->video_queue_len) {
        unsigned char *p = info->video_queue + info->video_queue_pos;
        og->header = p;
        og->header_len = 27 + p[26];
        og->body = p + og->header_len;
        og->body_len = 0;
        // The body length is the sum of the segment length bytes: 255, 255 and 90 make 600. It
        // also tells where the next queued page starts.
        for (int i = 0; i < p[26]; ++i) og->body_len += p[27 + i];
        info->video_queue_pos += static_cast<int>(og->header_len + og->body_len);
        // The caller must copy the page before another packet enters the stream, since the next
        // queued page overwrites these bytes or moves the block.
        if (info->video_queue_pos == info->video_queue_len)
            info->video_queue_pos = info->video_queue_len = 0;  // the bytes stay valid until reuse
        return true;
    }
    return take_page(&info->to, info->v_pkg, og);
}

// Every Theora data packet enters its logical stream here. A keyframe has pages of its own:
// ffmpeg's Ogg reader takes the keyframe mark of a packet from the granule position of the page
// it ends, so a keyframe followed by other packets on its page reads as a broken file; and a
// keyframe that begins its page is where the keyframe index can point.
void theora_packet_in(oggmux_info *info, ogg_packet *op) {
    if (info->with_seek_index) record_theora_packet(info, *op);
    // An empty packet repeats the previous picture, so it does not count as a keyframe.
    const bool key = op->bytes > 0 && th_packet_iskeyframe(op) > 0;
    // Pushes out the packets before the keyframe so that it starts a page. The second call, after
    // the packet went in, ends the page behind it.
    if (key) queue_video_pages(info);
    ogg_stream_packetin(&info->to, op);
    info->v_pkg++;
    if (key) queue_video_pages(info);
}

}  // namespace

// Number of bits needed to write v: 0 gives 0, 5 (binary 101) gives 3 and 8 gives 4.
int bit_length(unsigned v) {
    int n = 0;
    for (; v; v >>= 1) ++n;
    return n;
}

// Gives the defaults that later code tests for, so it must run before options are applied and
// before oggmux_init. The codec and stream states are not set up here.
void init_info(oggmux_info *info) {
    info->output_seekable = MAYBE_SEEKABLE;
    info->with_skeleton = 1;
    info->with_seek_index = 0;
    info->index_interval = 2000;
    info->theora_index_reserve = -1;
    info->vorbis_index_reserve = -1;
    info->kate_index_reserve = -1;
    info->indexing_complete = 0;
    info->frontend = nullptr;
    info->quiet = 0;
    info->speed_level = -1;
    info->theora_set = {-1, 64, -1, 1};  // one encoder unless the converter says otherwise
    info->threads = 0;
    info->segments = nullptr;
    info->interrupted = nullptr;
    info->with_kate = 0;
    info->audio_page_valid = info->video_page_valid = 0;
    // A null buffer with capacity 0 is a valid start for copy_page: its first realloc then acts as
    // malloc.
    info->audio_page = info->video_page = nullptr;
    info->video_page_capacity = info->audio_page_capacity = 0;
    info->video_queue = nullptr;
    info->video_queue_len = info->video_queue_pos = info->video_queue_capacity = 0;
    info->audiotime = info->videotime = 0.0;
    // Marks the duration as unknown. oggmux_init turns the keyframe index off if it is still -1 by
    // then.
    info->duration = -1.0;
    info->vkbps = info->akbps = 0;
    info->audio_bytesout = info->video_bytesout = info->kate_bytesout = 0;
    info->time_started = time(nullptr);
    info->v_pkg = info->a_pkg = info->k_pkg = 0;
    info->twopass_file = nullptr;
    info->twopass = 0;
    info->passno = 0;
    info->n_kate_streams = 0;
    info->kate_streams = nullptr;
    // Means no Vorbis block has been seen yet, so the first one is given no overlap in
    // oggmux_add_audio.
    info->prev_vorbis_window = -1;
    info->content_offset = 0;
}

// Sets up the streams and writes the header pages in this order: skeleton start, first Theora
// page, Vorbis and Kate headers, fisbones, remaining headers, index placeholders, skeleton end. A
// first pass prepares the encoders but writes nothing.
void oggmux_init(oggmux_info *info) {
    const bool writing = info->passno != 1;
    oggmux_reset_serials();

    ogg_stream_init(&info->vo, oggmux_next_serial());

    if (writing) {
        th_comment_add_tag(&info->tc, const_cast<char *>("ENCODER"),
                           const_cast<char *>(OGVMILL_ENCODER));
        vorbis_comment_add_tag(&info->vc, "ENCODER", OGVMILL_ENCODER);
        if (strcmp(info->oshash, "0000000000000000") > 0) {
            th_comment_add_tag(&info->tc, const_cast<char *>("SOURCE_OSHASH"), info->oshash);
            vorbis_comment_add_tag(&info->vc, "SOURCE_OSHASH", info->oshash);
        }
    }

    if (!info->audio_only) {
        ogg_stream_init(&info->to, oggmux_next_serial());
        seek_index_init(&info->theora_index, info->index_interval);
    }
    if (!info->video_only) vorbis_setup(info);
    if (info->with_kate && writing) oggmux_kate_setup(info);

    // Decided before the placeholders are written and before packets arrive, since both depend on
    // this flag.
    if (info->with_seek_index && info->duration == -1.0) {
        fprintf(stderr, "WARNING: Can't get duration of media, not indexing.\n");
        info->with_seek_index = 0;
    }

    if (info->with_skeleton && writing) write_skeleton_bos_page(info);

    if (!info->audio_only) {
        ogg_packet op;
        // The first header packet goes alone on the stream's first page; the others wait in the
        // stream. A first pass also takes the headers out of the encoder, but drops them.
        if (th_encode_flushheader(info->td, &info->tc, &op) <= 0)
            fatal("Internal Theora library error.\n");
        if (writing) {
            ogg_stream_packetin(&info->to, &op);
            write_bos_page(info, &info->to);
        }
        int r;
        while ((r = th_encode_flushheader(info->td, &info->tc, &op)) != 0) {
            if (r < 0) fatal("Internal Theora library error.\n");
            if (writing) ogg_stream_packetin(&info->to, &op);
        }
        // Segment encoders make the same headers; only those of td are written.
        if (info->passno == 0 && !info->theora_set.serial_only && !oggmux_serial_theora)
            info->segments = segment_encoder_start(info->ti, info->theora_set, info->threads,
                                                   segment_picture_budget());
        // If segments is still null, td encodes the whole video; oggmux_add_video chooses between
        // the two by this pointer.
        if (info->segments) segment_encoder_watch(info->segments, info->interrupted);
    }

    if (!writing) return;
    if (!info->video_only) vorbis_headers(info);
    if (info->with_kate) oggmux_kate_headers(info);
    if (info->with_skeleton) write_fisbone_pages(info);
    // These pages come after the streams' first pages and before any data. Moving them earlier
    // would put a stream's second page ahead of another stream's first.
    if (!info->audio_only) flush_stream_headers(info, &info->to);
    if (!info->video_only) flush_stream_headers(info, &info->vo);
    if (info->with_kate)
        for (int i = 0; i < info->n_kate_streams; ++i)
            flush_stream_headers(info, &info->kate_streams[i].ko);
    if (info->with_skeleton) {
        // The index was asked for: a file without it is not what the user wanted.
        if (info->with_seek_index && write_index_placeholders(info) != 0) exit(1);
        write_skeleton_eos_page(info);
    }
}

namespace {

// One picture into the encoder, and its packets into the Theora stream.
void encode_picture(oggmux_info *info, th_ycbcr_buffer ycbcr, int e_o_s) {
    // In a second pass the encoder needs the first-pass data for a picture before the picture
    // itself. In a first pass the data is collected after the picture has gone in.
    if (info->passno == 2) twopass_feed_frame(info);
    // A second pass refuses pictures beyond those its first-pass data describes.
    if (th_encode_ycbcr_in(info->td, ycbcr) < 0 && info->passno == 2) twopass_data_exhausted();
    if (info->passno == 1) twopass_store_frame(info);

    ogg_packet op;
    // One picture can give several packets, as a duplicate count adds an empty packet per repeat.
    // The loop must empty the encoder before the next picture goes in.
    while (th_encode_packetout(info->td, e_o_s, &op) > 0) {
        // A first pass writes nothing, so its packets are not kept either.
        if (info->passno != 1) theora_packet_in(info, &op);
    }
    // Stored after the last picture has been encoded, when the totals for the whole video are
    // known.
    if (info->passno == 1 && e_o_s) twopass_store_summary(info);
}

// Moves the packets of finished segments that are due into the Theora stream, in order.
void hand_over_segments(oggmux_info *info) {
    ogg_packet op;
    int r;
    while ((r = segment_encoder_packetout(info->segments, &op)) > 0) theora_packet_in(info, &op);
    // The -2 has to be tested before the general negative case, which would otherwise report it as
    // an encoder failure. A result of 0 just means that no packet is due yet.
    if (r == -2) fatal("Could not decode the video again for a segment of it.\n");
    if (r < 0) fatal("Could not make a Theora encoder for a segment of the video.\n");
}

}  // namespace

// When true, oggmux_init starts no segment encoders and the video goes through td alone.
bool oggmux_serial_theora = false;

namespace {

// After a picture went to the segments: a failure ends the run, else the due packets move on.
void segments_took(oggmux_info *info, segment_status status) {
    // The two failing cases have no break: they rely on fatal ending the run. A missing picture is
    // not fatal here, and packets that are due still move on.
    switch (status) {
        case SEGMENT_OK:
        case SEGMENT_NO_PICTURE:  // the converter has reported it
            break;
        case SEGMENT_NO_ENCODER:
            fatal("Could not make a Theora encoder for a segment of the video.\n");
        case SEGMENT_NO_MEMORY:
            fatal("Out of memory.\n");
    }
    hand_over_segments(info);
}

}  // namespace

// dups counts extra showings, so 2 means the picture is seen three times. e_o_s marks the last
// picture of the video.
void oggmux_add_video(oggmux_info *info, th_ycbcr_buffer ycbcr, int dups, int e_o_s) {
    if (info->segments) {
        segments_took(info, segment_encoder_add(info->segments, ycbcr, dups, e_o_s != 0));
        return;
    }
    if (dups > 0) {
        // The count applies to the next picture submitted. If it is refused, the picture is
        // encoded dups times without the end mark and then once more below, so the number of
        // frames stays the same and the end mark falls on the last one.
        int r = th_encode_ctl(info->td, TH_ENCCTL_SET_DUP_COUNT, &dups, sizeof dups);
        // The encoder refuses counts not below its keyframe frequency: submit the repeats.
        if (r == TH_EINVAL)
            for (int i = 0; i < dups; ++i) encode_picture(info, ycbcr, 0);
    }
    encode_picture(info, ycbcr, e_o_s);
}

void oggmux_add_video_frame(oggmux_info *info, int64_t timestamp, int dups, int e_o_s,
                            segment_picture_fn picture, void *context) {
    // There is no fallback to td as in oggmux_add_video, so this may be called only while
    // info->segments is set.
    segments_took(info, segment_encoder_add_frame(info->segments, timestamp, dups, e_o_s != 0,
                                                  picture, context));
}

// Takes interleaved 16-bit samples, hands them to the Vorbis encoder and moves the finished
// packets into the logical stream. Samples that do not yet fill a block stay in the encoder for a
// later call.
void oggmux_add_audio(oggmux_info *info, const int16_t *samples, int bytes, int samples_per_channel,
                      int e_o_s) {
    if (bytes > 0 || samples_per_channel > 0) {
        float **buffer = vorbis_analysis_buffer(&info->vd, samples_per_channel);
        const int channels = info->channels;
        for (int c = 0; c < channels; ++c) {
            float *out = buffer[c];
            // Starts at the channel's own first sample and steps over the others: for stereo,
            // channel 1 reads samples 1, 3, 5. Dividing by 32768 maps -32768 to -1.0 and 16384 to
            // 0.5.
            const int16_t *in = samples + c;
            for (int i = 0; i < samples_per_channel; ++i, in += channels)
                out[i] = static_cast<float>(*in / 32768.0);
        }
        vorbis_analysis_wrote(&info->vd, samples_per_channel);
        // A count of 0 tells the encoder that the audio has ended, so it must follow the last
        // samples. The branch below does the same for a final call that brings none.
        if (e_o_s) vorbis_analysis_wrote(&info->vd, 0);
    } else if (e_o_s) {
        vorbis_analysis_wrote(&info->vd, 0);
    }

    ogg_packet op;
    while (vorbis_analysis_blockout(&info->vd, &info->vb) == 1) {
        // No packet is asked for here, because the bitrate manager receives the block and gives
        // the packet out.
        vorbis_analysis(&info->vb, nullptr);
        vorbis_bitrate_addblock(&info->vb);
        if (vorbis_bitrate_flushpacket(&info->vd, &op)) {
            assert(op.granulepos != -1);
            const int block = static_cast<int>(info->vb.pcmend);
            // Samples a packet completes: a quarter of the previous block plus a quarter of this
            // one, so 256 followed by 2048 gives 64 + 512 = 576. The first block only primes the
            // overlap and completes none.
            const int overlap =
                info->prev_vorbis_window == -1 ? 0 : info->prev_vorbis_window / 4 + block / 4;
            info->prev_vorbis_window = block;
            const int64_t rate = info->vi.rate;
            // The granule position is the end of the packet's samples, so its start lies the
            // overlap before it. At 44100 Hz, position 44676 with overlap 576 gives 1000 ms to
            // 1013 ms.
            const int64_t start = (op.granulepos - overlap) * 1000 / rate;
            if (info->with_seek_index && info->passno != 1) {
                const int64_t end = op.granulepos * 1000 / rate;
                // The last argument is the keyframe mark. It is set for each audio packet, as
                // audio has no frames that depend on an earlier keyframe.
                seek_index_add_packet(&info->vorbis_index, static_cast<int>(op.packetno), start,
                                      end, 1);
            }
            ogg_stream_packetin(&info->vo, &op);
            info->a_pkg++;
        }
        assert(vorbis_bitrate_flushpacket(&info->vd, &op) == 0);
    }
}

// Chooses which held page goes out next, from the slots alone and without changing anything. With
// video at 1.0, audio at 1.2 and Kate at 1.0, the answer is Kate, then video once the Kate slot is
// empty.
flush_choice flush_decision(const flush_slots &s, int e_o_s) {
    // A Kate page goes ahead of any audio or video page that is not earlier than it.
    auto kate_or = [&](double t, flush_choice other) {
        return s.kate_full && t >= s.katetime ? WRITE_KATE : other;
    };
    // An empty slot of a stream still running may fill with an earlier page: the others wait.
    const bool video_gone = s.audio_only || (!s.video_full && (s.video_ended || e_o_s >= 2));
    // A stream is gone when it does not exist, or when its slot is empty and it has ended or the
    // caller passes 2 or more. A full slot of an existing stream still has to be written, so it
    // never counts as gone.
    const bool audio_gone = s.video_only || (!s.audio_full && (s.audio_ended || e_o_s >= 2));
    if (s.video_full && (audio_gone || (s.audio_full && s.audiotime >= s.videotime)))
        return kate_or(s.videotime, WRITE_VIDEO);
    // With both slots full this is reached only when audio is strictly earlier, as the test above
    // gives ties to video.
    if (s.audio_full && (video_gone || s.video_full)) return kate_or(s.audiotime, WRITE_AUDIO);
    // With video or audio still running, a Kate page waits for one of their pages to be compared
    // with.
    if (s.kate_full && video_gone && audio_gone) return WRITE_KATE;
    return WRITE_NONE;
}

// Each round refills the empty slots, then writes one page, until the choice is to wait. Holding
// one page per stream is what allows pages of different streams to be put in time order.
void oggmux_flush(oggmux_info *info, int e_o_s) {
    if (info->passno == 1) {
        print_stats(info, info->videotime);
        return;
    }
    ogg_page og;
    for (;;) {
        if (!info->audio_only && !info->video_page_valid && take_video_page(info, &og)) {
            copy_page(og, &info->video_page, &info->video_page_capacity, &info->video_page_len);
            info->video_page_valid = 1;
            const int64_t gp = ogg_page_granulepos(&og);
            // A page on which no packet ends has granule position -1. It keeps the time of the
            // page before it, which leaves it in its place in the order.
            if (gp > 0) info->videotime = th_granule_time(info->td, gp);
        }
        if (!info->video_only && !info->audio_page_valid &&
            take_page(&info->vo, info->a_pkg, &og)) {
            copy_page(og, &info->audio_page, &info->audio_page_capacity, &info->audio_page_len);
            info->audio_page_valid = 1;
            const int64_t gp = ogg_page_granulepos(&og);
            if (gp > 0) info->audiotime = vorbis_granule_time(&info->vd, gp);
        }

        int kate = -1;
        double katetime = 0.0;
        if (info->with_kate) {
            for (int i = 0; i < info->n_kate_streams; ++i) {
                oggmux_kate_stream *ks = &info->kate_streams[i];
                // Kate pages are flushed without waiting for the fill rule: subtitles are small
                // and sparse, and would otherwise be held far beyond their time.
                if (!ks->page_valid && ogg_stream_flush(&ks->ko, &og) > 0) {
                    copy_page(og, &ks->page, &ks->page_capacity, &ks->page_len);
                    ks->page_valid = 1;
                    const int64_t gp = ogg_page_granulepos(&og);
                    if (gp > 0) ks->katetime = kate_granule_time(&ks->ki, gp);
                }
            }
            for (int i = 0; i < info->n_kate_streams; ++i) {
                const oggmux_kate_stream &ks = info->kate_streams[i];
                // Picks the earliest held page. The strict comparison lets the stream with the
                // lower index win when times are equal.
                if (ks.page_valid && (kate < 0 || ks.katetime < katetime)) {
                    kate = i;
                    katetime = ks.katetime;
                }
            }
        }

        // The values must follow the member order of flush_slots. The end marks are set once a
        // stream has received its last packet, which can be before its last page is taken, so
        // flush_decision also looks at whether the slot is empty.
        const flush_slots slots{info->audio_only != 0,
                                info->video_only != 0,
                                info->video_page_valid != 0,
                                info->audio_page_valid != 0,
                                info->videotime,
                                info->audiotime,
                                kate >= 0,
                                katetime,
                                info->audio_only || info->to.e_o_s != 0,
                                info->video_only || info->vo.e_o_s != 0};
        switch (flush_decision(slots, e_o_s)) {
            case WRITE_VIDEO:
                write_video_page(info);
                break;
            case WRITE_AUDIO:
                write_audio_page(info);
                break;
            case WRITE_KATE:
                write_kate_page(info, kate);
                break;
            case WRITE_NONE:
                return;
        }
    }
}

// Releases the codec and stream states, then closes the output, then frees the page buffers. Call
// it after the last oggmux_flush, because pages still held in slots are dropped.
void oggmux_close(oggmux_info *info) {
    if (!info->audio_only) th_info_clear(&info->ti);
    print_stats(info, info->duration);

    ogg_stream_clear(&info->vo);
    // The block and the analysis state refer to the Vorbis info, so the info must be cleared last.
    vorbis_block_clear(&info->vb);
    vorbis_dsp_clear(&info->vd);
    vorbis_info_clear(&info->vi);
    ogg_stream_clear(&info->to);
    segment_encoder_free(info->segments);
    info->segments = nullptr;
    th_encode_free(info->td);
    info->td = nullptr;

    // After a first pass the comments stay in place, where the pass that writes the headers can
    // still use them.
    if (info->passno != 1) {
        vorbis_comment_clear(&info->vc);
        th_comment_clear(&info->tc);
    }
    if (info->with_kate && info->passno != 1) oggmux_kate_clear(info);
    if (info->with_skeleton) ogg_stream_clear(&info->so);
    seek_index_clear(&info->theora_index);
    seek_index_clear(&info->vorbis_index);

    if (info->passno != 1 && info->outfile) {
        // Buffered output may fail only when it is flushed, so this result counts as much as that
        // of the page writes. stdout is flushed but left open.
        const bool failed =
            info->outfile == stdout ? fflush(stdout) != 0 : fclose(info->outfile) != 0;
        if (info->outfile != stdout) info->outfile = nullptr;
        if (failed || page_write_failed) fatal("FAILURE: Failed to write output file to disk!\n");
    }

    free(info->video_page);
    free(info->audio_page);
    free(info->video_queue);
    // Null pointers and zero sizes return the buffers to the state init_info gives them, so a
    // following pass can fill them again.
    info->video_queue = nullptr;
    info->video_queue_len = info->video_queue_pos = info->video_queue_capacity = 0;
    info->video_page = info->audio_page = nullptr;
    info->video_page_capacity = info->audio_page_capacity = 0;
    info->video_page_valid = info->audio_page_valid = 0;
    // The pages must be freed before the array that holds their pointers.
    for (int i = 0; i < info->n_kate_streams; ++i) free(info->kate_streams[i].page);
    free(info->kate_streams);
    info->kate_streams = nullptr;
    info->n_kate_streams = 0;
}
