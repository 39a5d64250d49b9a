// SPDX-License-Identifier: GPL-2.0-or-later
#include "encode/twopass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Bytes read from the data file but not yet taken by the encoder. The encoder asks for at most
// one frame's data at a time, which is far below this size.
constexpr int STAGING_SIZE = 80;
unsigned char staging[STAGING_SIZE];
int staging_fill = 0;

[[noreturn]] void fail(const char *message) {
    fputs(message, stderr);
    exit(1);
}

void rewind_data_file(FILE *f) {
    if (fseeko(f, 0, SEEK_SET) != 0) fail("Unable to seek in two-pass data file.\n");
}

// A failed flush is a lost write as much as a short one: the data would be gone at the end.
void write_data(FILE *f, const unsigned char *data, long len) {
    if ((len > 0 && fwrite(data, 1, static_cast<size_t>(len), f) < static_cast<size_t>(len)) ||
        fflush(f) != 0) {
        fprintf(stderr, "Unable to write to two-pass data file (%s).\n", strerror(errno));
        exit(1);
    }
}

// Asks the encoder for its pending first-pass data; returns its length, negative on refusal.
long pass_out(oggmux_info *info, unsigned char **data) {
    *data = nullptr;
    return th_encode_ctl(info->td, TH_ENCCTL_2PASS_OUT, data, sizeof *data);
}

}  // namespace

void twopass_first_pass_setup(oggmux_info *info) {
    unsigned char *data;
    const long r = pass_out(info, &data);
    if (r < 0) {
        fputs("Could not set up the first pass of two-pass mode.\n", stderr);
        fail("Did you remember to specify an estimated bitrate?\n");
    }
    rewind_data_file(info->twopass_file);
    write_data(info->twopass_file, data, r);
}

void twopass_second_pass_setup(oggmux_info *info) {
    if (th_encode_ctl(info->td, TH_ENCCTL_2PASS_IN, nullptr, 0) < 0)
        fail("Could not set up the second pass of two-pass mode.\n");
    if (info->twopass == 3) {
        // The first pass of this run left the file position after its last chunk.
        info->videotime = 0.0;
        rewind_data_file(info->twopass_file);
    }
}

void twopass_feed_frame(oggmux_info *info) {
    for (;;) {
        int need = th_encode_ctl(info->td, TH_ENCCTL_2PASS_IN, nullptr, 0);
        if (need < 0) fail("Error submitting pass data in second pass.\n");
        if (need == 0) return;
        if (need > STAGING_SIZE) need = STAGING_SIZE;
        if (staging_fill < need) {
            const size_t want = static_cast<size_t>(need - staging_fill);
            if (fread(staging + staging_fill, 1, want, info->twopass_file) < want)
                twopass_data_exhausted();
            staging_fill = need;
        }
        const int used =
            th_encode_ctl(info->td, TH_ENCCTL_2PASS_IN, staging, static_cast<size_t>(staging_fill));
        // An encoder that takes nothing of what it asked for would keep us here for ever.
        if (used <= 0) fail("Error submitting pass data in second pass.\n");
        if (used >= staging_fill) {
            staging_fill = 0;
        } else {
            memmove(staging, staging + used, static_cast<size_t>(staging_fill - used));
            staging_fill -= used;
        }
    }
}

void twopass_data_exhausted() {
    fail("Could not read frame data from two-pass data file!\n");
}

void twopass_store_frame(oggmux_info *info) {
    unsigned char *data;
    const long r = pass_out(info, &data);
    if (r < 0) fail("Could not read two-pass data from encoder.\n");
    if (fseeko(info->twopass_file, 0, SEEK_END) != 0)
        fail("Unable to seek in two-pass data file.\n");
    write_data(info->twopass_file, data, r);
}

void twopass_store_summary(oggmux_info *info) {
    unsigned char *data;
    const long r = pass_out(info, &data);
    if (r < 0) fail("Could not read two-pass summary data from encoder.\n");
    rewind_data_file(info->twopass_file);
    write_data(info->twopass_file, data, r);
}
