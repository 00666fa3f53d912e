#pragma once
// The shell blocks of the checkout's README.md, found by their heading and run as a reader
// pastes them into a terminal. Header-only: it needs the checkout's place, which only the test
// binaries are told (VELKIN_SOURCE_DIR).

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testing {

// The ```sh blocks under the heading whose text is `heading` (any level), up to the next
// heading, in order. None when the heading is missing.
inline std::vector<std::string> readmeBlocks(std::string_view heading) {
    std::ifstream readme(std::string(VELKIN_SOURCE_DIR) + "/README.md");
    std::vector<std::string> blocks;
    bool underHeading = false;
    bool inBlock = false;
    for (std::string line; std::getline(readme, line);) {
        if (inBlock) {
            if (line.starts_with("```")) inBlock = false;
            else blocks.back() += line + "\n";
            continue;
        }
        if (line.starts_with("#")) {
            const auto text = line.find_first_not_of('#');
            underHeading = text != std::string::npos && line[text] == ' ' && line.substr(text + 1) == heading;
        } else if (underHeading && line == "```sh") {
            inBlock = true;
            blocks.emplace_back();
        }
    }
    return blocks;
}

struct PastedBlock {
    int status = -1;     // of the block's last command, as a terminal's $? would show
    std::string output;  // standard output and error together, as a terminal shows them
};

// Runs `block` as a paste does: bash reads it line by line from its standard input, so a
// command that reads input would take the lines after it. It runs in `folder`, with each
// NAME=value of `environment` set (HOME among them, so that `~` is the test's own).
inline PastedBlock paste(const std::string& block, const std::filesystem::path& folder,
                         const std::vector<std::string>& environment) {
    std::ofstream(folder / "pasted.sh") << block;
    std::string command = "cd '" + folder.string() + "' && env";
    for (const auto& entry : environment) command += " '" + entry + "'";
    command += " bash < pasted.sh > pasted.out 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream output(folder / "pasted.out");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            std::string(std::istreambuf_iterator<char>(output), std::istreambuf_iterator<char>())};
}

}  // namespace velkin::testing
