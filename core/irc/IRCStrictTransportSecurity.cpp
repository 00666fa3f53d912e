/*
 * Parses sts tokens, loads and writes the policy file, and tells which policy binds a host. open()
 * fills known from the file; policy() and disconnected() look hosts up there under
 * normalizedHost(). Changes go through save(), which writes the file first and replaces known
 * afterwards. save() takes its keys as they come, so callers normalise them beforehand, and open()
 * later refuses a file with a key that is not normalised.
 */
#include "core/irc/IRCStrictTransportSecurity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/platform/ASCII.h"
#include "core/platform/JSON.h"
#include "core/platform/TemporaryFiles.h"

namespace velkin::irc {

namespace bj = boost::json;

namespace {

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr double stsEpochOffset = 978307200.0;

// The empty test is needed because all_of holds for an empty range. Signs and spaces fail here,
// before from_chars, which would take a minus for a signed type.
bool stsDigitsOnly(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

template <class T>
std::optional<T> stsReadNumber(std::string_view text) {
    if (!stsDigitsOnly(text)) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for T is an error and is not clamped: "99999999999" gives none for a
    // 32-bit int.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> stsInteger(const bj::value& value) {
    if (value.is_int64()) return value.get_int64();
    // A JSON integer may be held as signed or unsigned, so both kinds are tried. A number held as
    // a double, such as 6697.0, is refused.
    if (value.is_uint64() && value.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value.get_uint64());
    return std::nullopt;
}

std::optional<std::uint64_t> stsUnsigned(const bj::value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

// Turns one stored entry into a policy, or none when a member is absent, of the wrong kind or out
// of range. Other members are ignored.
std::optional<IRCStrictTransportSecurity::Policy> stsDecodePolicy(const bj::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::nullopt;
    const auto* id = object->if_contains("id");
    const auto* port = object->if_contains("port");
    const auto* duration = object->if_contains("duration");
    const auto* expires = object->if_contains("expires");
    if (!id || !port || !duration || !expires || !id->is_string() || !expires->is_number()) return std::nullopt;
    auto uuid = platform::UUID::parse(std::string_view(id->get_string()));
    auto portNumber = stsInteger(*port);
    auto seconds = stsUnsigned(*duration);
    if (!uuid || !portNumber || !seconds) return std::nullopt;
    IRCStrictTransportSecurity::Policy policy;
    policy.id = *uuid;
    if (*portNumber < 1 || *portNumber > 65535 || *seconds == 0) return std::nullopt;
    policy.port = static_cast<int>(*portNumber);
    policy.duration = *seconds;
    policy.expires = expires->to_number<double>();
    // An infinite expiry would keep the policy in force for good, and NaN would compare false in
    // policy() and never be in force.
    if (!std::isfinite(policy.expires)) return std::nullopt;
    return policy;
}

Status stsWriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        // A signal that interrupts the call before any byte is written is no failure; the same
        // bytes are tried again.
        if (written < 0 && errno == EINTR) continue;
        // A count of zero also fails, since retrying without progress could loop forever.
        if (written <= 0) return APIError{500, std::string(IRCStrictTransportSecurity::unsavedText)};
        // write() may take only part: after 100 of 250 bytes the next round starts at byte 100.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Working files of saves (below) that a killed process left: the policy file's name, ".",
// a lower-case UUID, ".tmp".
void stsRemoveLeftovers(const std::string& path) {
    auto folder = std::filesystem::path(path).parent_path();
    // A bare file name has no parent path, so the current directory is searched.
    if (folder.empty()) folder = ".";
    const auto prefix = std::filesystem::path(path).filename().string() + ".";
    platform::removeLeftoverFiles(folder, [&](std::string_view name) {
        return platform::isTemporaryFileName(name, prefix, platform::UUIDCase::lower);
    });
}

// Created 0600 from the start, never widened and narrowed later, so the policies are never
// readable by others even for a moment; renamed over the target only once complete.
Status stsWriteAtomically(const std::string& path, std::string_view bytes) {
    const APIError failure{500, std::string(IRCStrictTransportSecurity::unsavedText)};
    // The working file sits beside the target because rename() replaces a file in one step only
    // within one file system.
    const std::string temporary = path + "." + platform::UUID::random().lowercase() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failure;
    Status written = stsWriteAll(fd, bytes);
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (written && ::fsync(fd) != 0) written = failure;
    // close() comes first in the condition so that the descriptor is released even after a failed
    // write; its own error counts only if nothing failed before.
    if (::close(fd) != 0 && written) written = failure;
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = failure;
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename is durable only once the directory entry is.
    auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = ".";
    // A failure in this step is not reported: the new file is already in place, and an error would
    // make save() keep the old map in memory against it.
    if (int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

// Gives the one spelling under which a host is stored and looked up: "IRC.Example.org." and
// "irc.example.org" share the key "irc.example.org".
std::string IRCStrictTransportSecurity::normalizedHost(std::string_view host) {
    std::string result = platform::ascii::lowercased(host);
    if (result.ends_with('.')) result.pop_back();
    return result;
}

// Shifts Unix time to the file's epoch: 978307260 becomes 60.
double IRCStrictTransportSecurity::secondsSince2001(platform::WallTime time) {
    const auto since = std::chrono::duration<double>(time.time_since_epoch()).count();
    return since - stsEpochOffset;
}

// Walks the comma-separated items once. In "duration=300,port=6697" the first comma is at 12, so
// the first item is "duration=300" and the next starts at 13.
std::optional<IRCStrictTransportSecurity::Advertisement> IRCStrictTransportSecurity::Advertisement::parse(
    std::string_view value) {
    Advertisement result;
    std::set<std::string_view> seen;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = value.find(',', start);
        const std::string_view item = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
        const std::size_t equals = item.find('=');
        // Without "=" equals is npos, so the whole item is the key and text stays empty.
        const std::string_view key = item.substr(0, equals);
// g++ 12 takes `text` for uninitialized where it is read, behind the check that it holds a value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        const std::optional<std::string_view> text =
            equals == std::string_view::npos ? std::nullopt : std::optional(item.substr(equals + 1));
        // Unknown keys are skipped and may repeat. preload is listed only so that a repeat of it
        // is refused; its value is not looked at.
        if (key == "port" || key == "duration" || key == "preload") {
            if (!seen.insert(key).second) return std::nullopt;
            if (key == "port") {
                // "port" alone and "port=" both end up without a number and make the whole token
                // invalid.
                auto port = text ? stsReadNumber<int>(*text) : std::nullopt;
                if (!port || *port < 1 || *port > 65535) return std::nullopt;
                result.port = *port;
            } else if (key == "duration") {
                auto duration = text ? stsReadNumber<std::uint64_t>(*text) : std::nullopt;
                // Zero passes, as it is how a server withdraws its policy.
                if (!duration) return std::nullopt;
                result.duration = *duration;
            }
        }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return result;
}

Result<IRCStrictTransportSecurity> IRCStrictTransportSecurity::open(std::string path) {
    const APIError unreadable{500, std::string(unreadableText)};
    // A file whose text does not decode is met again by every retry of a start.
    const APIError undecodable{500, std::string(unreadableText), Recurrence::lasting};
    IRCStrictTransportSecurity store;
    // Set before loading, so a store that starts empty still writes its saves to this path.
    store.file = path;
    stsRemoveLeftovers(path);
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        // exists() also gives false when the path could not be examined. Taking that for a missing
        // file would start with no policies and allow plaintext to hosts bound to TLS.
        if (missing) return APIError{500, std::string(unreadableText), platform::recurrenceOfSystemError(missing.value())};
        return store;
    }
    // Cleared so that an error left by an earlier call is not taken for the reason this open
    // failed.
    errno = 0;
    std::ifstream input(path, std::ios::binary);
    if (!input) return APIError{500, std::string(unreadableText), platform::recurrenceOfSystemError(errno)};
    std::ostringstream content;
    content << input.rdbuf();
    if (input.bad()) return unreadable;
    auto parsed = platform::json::parse(content.str());
    if (!parsed || !parsed->is_object()) return undecodable;
    Policies loaded;
    for (const auto& member : parsed->get_object()) {
        const std::string host(member.key());
        // Lookups use normalised names, so an entry under any other spelling would never be found
        // and its host would silently lose its policy.
        if (host.empty() || normalizedHost(host) != host) return undecodable;
        auto policy = stsDecodePolicy(member.value());
        if (!policy) return undecodable;
        loaded.emplace(host, *policy);
    }
    store.known = std::move(loaded);
    return store;
}

std::optional<IRCStrictTransportSecurity::Policy> IRCStrictTransportSecurity::policy(std::string_view host,
                                                                                       platform::WallTime now) const {
    auto found = known.find(normalizedHost(host));
    // The comparison is strict: a policy with expires 1300 binds at 1299.5 and no longer at 1300.
    if (found == known.end() || !(found->second.expires > secondsSince2001(now))) return std::nullopt;
    return found->second;
}

Status IRCStrictTransportSecurity::disconnected(std::string_view host, const Policy& policy, platform::WallTime now) {
    const std::string key = normalizedHost(host);
    auto found = known.find(key);
    // A differing id means that the host's policy was recorded anew with other terms; pushing the
    // old one would overwrite it.
    if (found == known.end() || found->second.id != policy.id) return {};
    Policies next = known;
    Policy pushed = policy;
    // Counted from the end of the connection: with a duration of 300, a policy recorded at 1000
    // expires at 1300, but after a disconnect at 5000 it runs to 5300, even though it had lapsed
    // meanwhile.
    pushed.expires = secondsSince2001(now) + static_cast<double>(policy.duration);
    next[key] = pushed;
    return save(std::move(next));
}

Status IRCStrictTransportSecurity::save(Policies policies) {
    if (file) {
        bj::object object;
        for (const auto& [host, policy] : policies) {
            bj::object entry;
            entry["id"] = policy.id.uppercase();
            entry["port"] = policy.port;
            entry["duration"] = policy.duration;
            entry["expires"] = policy.expires;
            object[host] = std::move(entry);
        }
        // A failed write returns here, before known is touched.
        TRY(stsWriteAtomically(*file, platform::json::serialize(object)));
    }
    known = std::move(policies);
    return {};
}

}  // namespace velkin::irc
