// SPDX-License-Identifier: GPL-2.0-or-later
// SubRip (.srt) loader: fills a subtitle stream's events from a file, converting text to UTF-8.
#pragma once

#include <cstdio>

struct subtitle_stream;

// Loads the file named by stream->filename into stream->events (stream->num_events must be 0).
// Returns the number of events stored, or -1 after a warning (the events are released then).
int load_subrip_file(subtitle_stream *stream, int ignore_non_utf8, FILE *frontend);

// As load_subrip_file, from an open file that is read to its end and left open; name is used in
// warnings. The file need not be seekable.
int load_subrip(subtitle_stream *stream, FILE *file, const char *name, int ignore_non_utf8,
                FILE *frontend);

// Reads one line, at most size - 1 bytes of it (a longer line is read in pieces). LF, CR LF and a
// lone CR end a line and are stored as one LF. Returns buffer, or null at the end of the file.
char *read_subrip_line(char *buffer, int size, FILE *file);

// h:m:s,ms in seconds; h, m and s are summed in 32-bit arithmetic, as the format's readers do.
double subrip_time(int h, int m, int s, int ms);
