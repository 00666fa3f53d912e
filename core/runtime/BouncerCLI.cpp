/*
 * Carries out one administration command against the running daemon. `run` reads the token from
 * the data directory, builds a client with it and picks the function for the command. That
 * function sends its request through `requestJSON`, checks the shape of the reply and prints the
 * result to standard output. A failure at one of these steps returns early through `TRY` or an
 * explicit `APIError`, before the command has printed anything.
 */
#include "core/runtime/BouncerCLI.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/account/HostedAccountRecords.h"
#include "core/api/DeviceAccess.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"
#include "core/runtime/BouncerAdminClient.h"
#include "core/runtime/BouncerPairingCode.h"

namespace velkin::runtime {

namespace bj = boost::json;
namespace json = platform::json;
using Command = BouncerOptions::Command;

namespace {

// Both deadlines are seconds for the whole exchange, connecting included. Hosted activation and
// hosted status get the longer one, the other commands the shorter.
constexpr std::int64_t administratorDeadline = 5;
constexpr std::int64_t accountDeadline = 12;

APIError invalidAdministratorReply() { return APIError{502, "The bouncer returned an invalid administrator response."}; }

void printLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per line, so a reader on a pipe gets each line at once rather than when the buffer
    // fills.
    std::fflush(stdout);
}

Result<json::Reader> replyObject(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return invalidAdministratorReply();
    return reader;
}

// Transport errors and non-2xx replies pass through unchanged; a 2xx body that does not parse
// becomes a 502.
Result<bj::value> requestJSON(const BouncerAdminClient& client, const std::string& path, const std::string& method,
                              const std::optional<std::string>& body, std::int64_t deadline) {
    auto reply = TRY(client.request(path, method, body, deadline));
    auto value = json::parse(reply);
    if (!value) return invalidAdministratorReply();
    return value;
}

// `pair` prints the invitation unchanged, since removing characters would alter the link. One with
// a control character, broken UTF-8, another prefix or more than 16,384 bytes is therefore refused
// as a whole.
bool validInvitation(std::string_view invitation) {
    if (!invitation.starts_with("elvane://pair/") && !invitation.starts_with("irc://pair/")) return false;
    return invitation.size() <= 16'384 && platform::unicode::isValidUTF8(invitation) &&
           !platform::unicode::containsControl(invitation);
}

Status pair(const BouncerOptions& options, const BouncerAdminClient& client) {
    auto value = TRY(requestJSON(client, "/v2/direct-access/invitations", "POST", std::nullopt, administratorDeadline));
    auto reader = TRY(replyObject(value));
    auto invitation = reader.string("invitation");
    auto expiresAt = reader.string("expiresAt");
    if (!invitation || !expiresAt) return invalidAdministratorReply();
    if (!validInvitation(*invitation)) return APIError{502, "The bouncer returned an invalid invitation."};
    if (options.json) {
        printLine(json::serialize(bj::object{{"invitation", *invitation}, {"expiresAt", *expiresAt}}));
        return {};
    }
    // The text ends in a line feed and `printLine` adds another, which leaves a blank line before
    // the invitation.
    printLine("Pair Elvane using this invitation (expires " + BouncerCLI::terminalText(*expiresAt) + "):\n");
    printLine(*invitation);
    // Shown only when standard output is a terminal, so redirected output holds just the text
    // lines.
    if (::isatty(STDOUT_FILENO)) BouncerPairingCode::show(*invitation, *expiresAt);
    return {};
}

Status status(const BouncerOptions& options, const BouncerAdminClient& client) {
    auto value = TRY(requestJSON(client, "/v2/direct-access", "GET", std::nullopt, administratorDeadline));
    auto reader = TRY(replyObject(value));
    auto enabled = reader.boolean("enabled");
    // Two levels of optional: the outer one is empty when the field cannot be read as expected,
    // the inner one when it has no value. The outer levels must be checked before the dereferences
    // below.
    auto host = reader.optionalString("host");
    auto port = reader.int64("port");
    auto error = reader.optionalString("error");
    if (!enabled || !host || !port || !error) return invalidAdministratorReply();
    // Ready needs all three: no error, access enabled and a host. Anything else returns a 503,
    // which `quiet` does not suppress; it only drops the "Ready" line.
    if (!*error && *enabled && *host) {
        auto shown = BouncerCLI::terminalText(**host);
        // A colon marks an IPv6 address, which needs brackets to set it apart from the port: `::1`
        // with port 47668 is shown as `[::1]:47668`.
        if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
        if (!options.quiet) printLine("Ready: " + shown + ":" + std::to_string(*port) + " (TLS)");
        return {};
    }
    if (*error) return APIError{503, BouncerCLI::terminalText(**error)};
    return APIError{503, "Encrypted device access is not ready."};
}

// The `devices` and `revoke` reply: the paired devices and the nearby-access error.
struct DevicesReply {
    std::vector<api::PairedDevice> devices;
    std::optional<std::string> error;
};

Result<DevicesReply> devicesReply(const bj::value& value) {
    auto reader = TRY(replyObject(value));
    auto list = reader.array("devices");
    auto error = reader.optionalString("error");
    if (!list || !error) return invalidAdministratorReply();
    DevicesReply reply{{}, *error};
    for (const auto& element : **list) {
        auto device = api::PairedDevice::fromJSON(element);
        // One unreadable entry rejects the whole reply, so a partial list is never shown as if it
        // were complete.
        if (!device) return invalidAdministratorReply();
        reply.devices.push_back(std::move(*device));
    }
    return reply;
}

Status devices(const BouncerAdminClient& client) {
    auto value = TRY(requestJSON(client, "/v2/local-network", "GET", std::nullopt, administratorDeadline));
    auto reply = TRY(devicesReply(value));
    // A reported error takes the place of the list, even when the reply also names devices.
    if (reply.error) return APIError{503, BouncerCLI::terminalText(*reply.error)};
    if (reply.devices.empty()) {
        printLine("No paired devices. Run `velkin pair` to add one.");
        return {};
    }
    // The id goes through the same cleaning as every other text the daemon sends.
    for (const auto& device : reply.devices)
        printLine(BouncerCLI::terminalText(device.id) + "  " + BouncerCLI::terminalText(device.name) + "  (paired " +
                  BouncerCLI::terminalText(device.createdAt) + ")");
    return {};
}

Status revoke(const BouncerOptions& options, const BouncerAdminClient& client) {
    if (!options.deviceID) return APIError{400, "Provide a device ID."};
    auto body = json::serialize(bj::object{{"deviceId", *options.deviceID}});
    auto value = TRY(requestJSON(client, "/v2/local-network/revoke", "POST", body, administratorDeadline));
    // Parsed only to confirm that the reply has the expected shape; the list is not printed.
    TRY(devicesReply(value));
    printLine("Revoked device " + *options.deviceID + ".");
    return {};
}

// The hosted records are printed in their own JSON form; control characters inside their
// strings come out as \u escapes, so the terminal never receives them raw.
std::string escapedJSON(const bj::value& value) {
    auto text = json::serialize(value);
    std::string out;
    for (char32_t scalar : platform::unicode::scalars(text)) {
        if (scalar >= 0x7F && platform::unicode::isControl(scalar)) {
            char escape[16];
            if (scalar > 0xFFFF) {
                // JSON writes a scalar above U+FFFF as a surrogate pair. For U+E0001, `v` is
                // 0xD0001, its upper part 0x340 gives db40 and its low ten bits give dc01. The
                // twelve characters and the terminator fit the buffer.
                auto v = scalar - 0x10000;
                std::snprintf(escape, sizeof escape, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            } else {
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(scalar));
            }
            out += escape;
        } else {
            platform::unicode::appendUTF8(out, scalar);
        }
    }
    return out;
}

// The reply is read into a `Record` and printed from it, so a field the record does not keep is
// not shown, and a reply it cannot read is a 502.
template <class Record>
Status hosted(const BouncerAdminClient& client, const std::string& path, const std::string& method,
              std::int64_t deadline) {
    auto value = TRY(requestJSON(client, path, method, std::nullopt, deadline));
    auto record = Record::fromJSON(value);
    if (!record) return invalidAdministratorReply();
    printLine(escapedJSON(record->toJSON()));
    return {};
}

}  // namespace

Status BouncerCLI::run(const BouncerOptions& options) {
    // A relative folder is opened as given: making it absolute first asks for the working
    // directory, which throws once that folder has been removed.
    auto token = TRY(readToken(options.dataDirectory));
    BouncerAdminClient client{options.host, options.port, std::move(token)};
    switch (options.command) {
    case Command::pair: return pair(options, client);
    case Command::status: return status(options, client);
    case Command::devices: return devices(client);
    case Command::revoke: return revoke(options, client);
    case Command::hostedPrepare:
        return hosted<account::HostedAccountRegistration>(client, "/v2/account/hosted/prepare", "POST",
                                                          administratorDeadline);
    case Command::hostedActivate:
        return hosted<account::HostedAccountStatus>(client, "/v2/account/hosted/activate", "POST", accountDeadline);
    case Command::hostedStatus:
        return hosted<account::HostedAccountStatus>(client, "/v2/account", "GET", accountDeadline);
    // These two are not administration commands, so arriving here with one is an internal error.
    // Listing them instead of using `default` lets the compiler warn when a new command is not
    // handled.
    case Command::desktop:
    case Command::serve: break;
    }
    return APIError::internal();
}

Result<std::string> BouncerCLI::readToken(const std::filesystem::path& directory) {
    auto path = directory / "token";
    // `O_NONBLOCK` keeps the open from hanging on a FIFO, and `O_NOFOLLOW` refuses a symbolic link
    // as the last path component. Links in the directory part are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return APIError{503, "Cannot read the bouncer token. Check --data-dir and run as the bouncer's user."};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Checked on the open descriptor, so the answers belong to the very file that is read below.
    // The mask 077 rejects every group or other permission: mode 0600 passes, 0640 does not.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0 ||
        info.st_size < 1 || info.st_size > 128)
        return APIError{500, "The bouncer token must be a private regular file owned by the current user."};
    // One byte more than the limit, so a file that grew after the size check shows up as a count
    // of 129 and is refused.
    char buffer[129];
    auto count = ::read(fd, buffer, sizeof buffer);
    if (count < 1 || count > 128 || !platform::unicode::isValidUTF8(std::string_view(buffer, static_cast<std::size_t>(count))))
        return APIError{500, "Cannot read the bouncer token."};
    auto text = platform::unicode::trimWhitespace(std::string_view(buffer, static_cast<std::size_t>(count)));
    // Decoding is only a check that the text stands for exactly 32 bytes. The caller gets the
    // trimmed Base64 text, which goes into the request header as it is.
    auto bytes = platform::base64Decode(text);
    if (!bytes || bytes->size() != 32) return APIError{500, "The bouncer token is invalid."};
    return text;
}

std::string BouncerCLI::terminalText(std::string_view text) {
    std::string out;
    for (char32_t scalar : platform::unicode::scalars(text)) {
        // Control scalars are dropped, not replaced, and the printable rest of an escape sequence
        // stays as plain text: ESC followed by `[31m` leaves `[31m`.
        if (!platform::unicode::isControl(scalar)) platform::unicode::appendUTF8(out, scalar);
    }
    return out;
}

}  // namespace velkin::runtime
