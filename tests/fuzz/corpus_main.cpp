// SPDX-License-Identifier: GPL-2.0-or-later
// Runs a fuzz target over every file of a seed corpus folder, so the targets run as plain tests
// when libFuzzer is not in use.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    int runs = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        // Every prefix too: truncated input is where text parsers usually fail.
        for (size_t n = 0; n < bytes.size() && n < 512; ++n)
            LLVMFuzzerTestOneInput(bytes.data(), n);
        ++runs;
    }
    std::printf("%d corpus files\n", runs);
    return runs > 0 ? 0 : 1;
}
