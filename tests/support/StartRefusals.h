#pragma once
// Every way a start of the daemon is refused, each with the case that makes it in a data
// directory, as a person meets it: the runtime's tests run the daemon on each, and the README's
// service block meets each through the checkout's own unit. A refusal that a retry of the same
// start meets again exits 2, which the unit keeps systemd from retrying; one that may pass by
// itself (a busy port) exits 1 and is retried. Header-only.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "core/access/LocalNetworkIdentity.h"
#include "core/irc/IRCStrictTransportSecurity.h"

namespace velkin::testing {

struct StartRefusal {
    const char* name;
    // Makes the case for the data directory `data` (not made yet; its parent exists). Gives
    // what must stay alive while the daemon starts, or nothing.
    std::function<std::shared_ptr<void>(const std::filesystem::path& data)> make;
    // "DATA" stands for the data directory.
    std::string sentence;
    int status = 2;
    // Before --data-dir, the subcommand first.
    std::vector<std::string> arguments = {};
    // The administrator port; 0 for a free one.
    int port = 0;

    std::string sentenceFor(const std::filesystem::path& data) const {
        std::string said = sentence;
        if (auto at = said.find("DATA"); at != std::string::npos) said.replace(at, 4, data.string());
        return said;
    }
};

namespace startRefusalCases {

inline void writeFile(const std::filesystem::path& file, std::string_view text) { std::ofstream(file) << text; }

// A data directory holding `name`, which `put` makes.
inline std::function<std::shared_ptr<void>(const std::filesystem::path&)> holding(
    std::string name, std::function<void(const std::filesystem::path& file)> put) {
    return [name = std::move(name), put = std::move(put)](const std::filesystem::path& data) {
        std::filesystem::create_directories(data);
        put(data / name);
        return std::shared_ptr<void>();
    };
}

inline std::shared_ptr<void> nothing(const std::filesystem::path&) { return {}; }

}  // namespace startRefusalCases

// `busyPort` is a loopback port something listens on.
inline std::vector<StartRefusal> startRefusals(int busyPort) {
    namespace fs = std::filesystem;
    using namespace startRefusalCases;
    return {
        {"DataDirectoryIsAFile",
         [](const fs::path& data) {
             writeFile(data, "x");
             return std::shared_ptr<void>();
         },
         "Cannot create DATA: Not a directory."},
        {"DataDirectoryIsALink",
         [](const fs::path& data) {
             fs::create_directories(data.parent_path() / "elsewhere");
             fs::create_directory_symlink(data.parent_path() / "elsewhere", data);
             return std::shared_ptr<void>();
         },
         "Data directory must be a real directory owned by the current user."},
        {"DataDirectoryInAFolderTheUserMayNotWrite",
         [](const fs::path& data) {
             fs::permissions(data.parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
             return std::shared_ptr<void>();
         },
         "Cannot create DATA: Permission denied."},
        {"LockFileIsALink", holding("bouncer.lock",
                                    [](const fs::path& file) {
                                        writeFile(file.parent_path().parent_path() / "lock-target", "");
                                        fs::create_symlink(file.parent_path().parent_path() / "lock-target", file);
                                    }),
         "Cannot open the bouncer process lock."},
        // Held as a running daemon holds it, until the start is over.
        {"AnotherDaemonOwnsTheDataDirectory",
         [](const fs::path& data) {
             fs::create_directories(data);
             const int lock = ::open((data / "bouncer.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             ::flock(lock, LOCK_EX | LOCK_NB);
             return std::shared_ptr<void>(nullptr, [lock](void*) { ::close(lock); });
         },
         "A bouncer already owns this data directory. Reuse it instead of starting another."},
        {"TokenIsAFolder", holding("token", [](const fs::path& file) { fs::create_directory(file); }),
         "Token must be a regular file owned by the current user."},
        {"TokenIsEmpty", holding("token", [](const fs::path& file) { writeFile(file, ""); }),
         "Existing token is invalid; refusing to replace it silently."},
        {"TokenTheUserMayNotRead",
         holding("token",
                 [](const fs::path& file) {
                     writeFile(file, std::string(43, 'A') + "=\n");
                     fs::permissions(file, fs::perms::none, fs::perm_options::replace);
                 }),
         "Cannot read DATA/token: Permission denied."},
        {"HistoryIsAFolder", holding("history.sqlite3", [](const fs::path& file) { fs::create_directory(file); }),
         "History storage must use regular files owned by the current user."},
        {"HistoryTheUserMayNotRead",
         holding("history.sqlite3",
                 [](const fs::path& file) {
                     writeFile(file, "");
                     fs::permissions(file, fs::perms::none, fs::perm_options::replace);
                 }),
         "Cannot secure history storage permissions."},
        {"HistoryIsNotADatabase",
         holding("history.sqlite3", [](const fs::path& file) { writeFile(file, std::string(4096, 'x')); }),
         "History storage failed: file is not a database"},
        {"HistoryOfANewerVelkin",
         holding("history.sqlite3",
                 [](const fs::path& file) {
                     sqlite3* db = nullptr;
                     sqlite3_open(file.c_str(), &db);
                     sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
                     sqlite3_close(db);
                 }),
         "This history database requires a newer bouncer."},
        {"TransportSecurityPoliciesThatDoNotDecode",
         holding("history.sqlite3.sts.json", [](const fs::path& file) { writeFile(file, "{"); }),
         std::string(irc::IRCStrictTransportSecurity::unreadableText)},
        {"DownloadListThatDoesNotDecode",
         holding("downloads",
                 [](const fs::path& file) {
                     fs::create_directory(file);
                     writeFile(file / "downloads.json", "{}");
                 }),
         "The JSON data could not be read: \"downloads.json\" is not an array of records."},
        // Server mode opens the devices' identity before its encrypted listener.
        {"DeviceIdentityThatDoesNotDecode",
         holding("lan-identity.json", [](const fs::path& file) { writeFile(file, "{}"); }),
         std::string(access::LocalNetworkIdentity::identityRefusal), 2,
         {"serve", "--public-host", "bouncer.example.net", "--listen-address", "127.0.0.1"}},
        {"UnknownCommand", nothing, "Unknown command: desktop. Use --help for usage.", 2, {"desktop"}},
        {"PrivatePublicHost", nothing, "Enter a public hostname or IP address without a scheme, path, or port.", 2,
         {"serve", "--public-host", "192.168.1.10"}},
        // Free again once whatever holds it stops: worth a retry.
        {"AdministratorPortTaken", nothing,
         "The administrator API could not listen on 127.0.0.1 port " + std::to_string(busyPort) +
             ": Address already in use.",
         1, {}, busyPort},
    };
}

// The words that start a program without root's power to read and change any file, so that
// the daemon, run as root, refuses a file a person may not read as it would for the person.
inline const std::vector<std::string>& withoutPowerOverFiles() {
    static const std::vector<std::string> words{"setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    return words;
}

// The words that start the daemon as a person's service runs it: those of
// `withoutPowerOverFiles` where the tests run as root, none otherwise.
inline std::vector<std::string> asAPerson() {
    if (::geteuid() != 0) return {};
    return withoutPowerOverFiles();
}

}  // namespace velkin::testing
