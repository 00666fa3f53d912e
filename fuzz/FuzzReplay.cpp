// Replays the stored inputs of one fuzz target through the ordinary compiler's build, so
// that every input that once found a fault stays a regression test without clang.
//
// Usage: fuzz_replay TARGET FILE-OR-FOLDER...   (exit 0 when every input ran)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzTargets.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputsOf(const fs::path& path) {
    std::vector<fs::path> inputs;
    if (!fs::is_directory(path)) return {path};
    for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto* target = std::find_if(std::begin(velkin::fuzz::targets), std::end(velkin::fuzz::targets),
                                      [&](const auto& candidate) { return candidate.name == name; });
    if (target == std::end(velkin::fuzz::targets)) {
        std::fprintf(stderr, "no fuzz target named %s\n", argv[1]);
        return 2;
    }
    std::size_t count = 0;
    for (int index = 2; index < argc; ++index) {
        for (const auto& input : inputsOf(argv[index])) {
            std::ifstream file(input, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", input.c_str());
                return 1;
            }
            std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), {}};
            // Named first, so that a sanitizer report or a broken check shows which input it was.
            std::printf("%s\n", input.c_str());
            std::fflush(stdout);
            target->run(data.data(), data.size());
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no inputs for %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu inputs of %s replayed\n", count, argv[1]);
    return 0;
}
