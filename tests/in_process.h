// SPDX-License-Identifier: GPL-2.0-or-later
// The program run inside the test's process, so that a test can set the hooks a run reads and
// see what it reports back.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"

namespace in_process {

// The words of a command line, split at spaces (no quoting).
inline std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Runs `ogvmill ARGS...`; its exit status.
inline int ogvmill(std::vector<std::string> args) {
    args.insert(args.begin(), "ogvmill");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return ogvmill_main(static_cast<int>(args.size()), argv.data());
}

}  // namespace in_process
