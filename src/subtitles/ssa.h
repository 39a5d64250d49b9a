// SPDX-License-Identifier: GPL-2.0-or-later
// Displayable text and duration of SSA/ASS "Dialogue:" event lines, as input packets carry them.
#pragma once

// The text fields of every "Dialogue:" line of the NUL-terminated packet, override blocks and
// escapes resolved, joined by line feeds; malloc'd, the caller frees it. Null when there is no
// such line or one of them lacks its nine field commas.
char *ssa_dialogue_text(const char *packet);

// As ssa_dialogue_text, but override tags that a Kate reader can render become Kate simple markup:
// \i, \b, \u, \s, the primary colour \c or \1c, and \r that ends them. *marked tells which of
// the two forms the result is in: without such a tag it is ssa_dialogue_text's text, byte for
// byte; with one, markup with < > & escaped.
char *ssa_dialogue_markup(const char *packet, bool *marked);

// The time after the packet's second comma minus the time after its first (end minus start of a
// dialogue line), in seconds; 2.0 when the packet has fewer than two commas.
float ssa_dialogue_duration(const char *packet);

// The H:MM:SS.cc time at the start of text, in seconds; 0 when it cannot be read.
double ssa_time(const char *text);
