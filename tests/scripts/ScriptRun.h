#pragma once
// Runs one of scripts/ on a small tree of its own, as the build runs it.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>

namespace velkin::testing {

// A tree to check, and what the script should make of it.
struct ScriptCase {
    const char* name;
    std::map<std::string, std::string> files;  // path under the tree's root, then content
    int exitCode;
    std::string output;  // what it prints, in full: one offence a line
};

struct ScriptRun {
    int exitCode;
    std::string output;  // standard output only: the offences, one a line
};

// Runs a command line of the shell, standard error left out.
inline ScriptRun runCommand(const std::string& line) {
    const std::string command = line + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 512> buffer;
    while (auto read = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    const int status = pclose(pipe.release());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// `arguments` follow the root, as the shell splits them.
inline ScriptRun runScript(const std::string& script, const std::filesystem::path& root,
                           const std::string& arguments = "") {
    return runCommand(std::string(VELKIN_SOURCE_DIR) + "/scripts/" + script + " '" + root.string() + "' " + arguments);
}

// Writes each file (a path under `root`, then its content), making its folders. "{root}" in a
// content is the tree's absolute path, which a case cannot know before the tree is made.
inline void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [path, content] : files) {
        std::filesystem::create_directories((root / path).parent_path());
        std::string text = content;
        for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at))
            text.replace(at, 6, root.string());
        std::ofstream(root / path) << text;
    }
}

}  // namespace velkin::testing
