#include "core/model/NetworkStatus.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/model/ClientCommand.h"
#include "core/model/IRCFormatting.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"

namespace velkin::model::NetworkStatus {

namespace {

// Sorted, for binary search.
constexpr std::array<int, 38> informational{
    1,   2,   3,   250, 251, 252, 253, 254, 255, 265, 266, 276, 301, 307, 311, 312, 313, 317, 318,
    319, 320, 324, 330, 335, 338, 341, 371, 372, 374, 375, 376, 378, 379, 671, 730, 731, 732, 733};
constexpr std::array<int, 41> handledErrors{
    401, 402, 403, 404, 405, 407, 410, 412, 417, 421, 422, 432, 433, 436, 437, 442, 451, 461, 462, 464, 465,
    466, 470, 471, 473, 474, 475, 476, 477, 478, 479, 480, 486, 489, 495, 500, 519, 520, 716, 734, 926};
// Replies the connection handles itself (capabilities, topics, names, registration, SASL).
constexpr std::array<int, 25> internalReplies{4,   5,   331, 332, 333, 353, 366, 432, 433,
                                              436, 451, 461, 462, 464, 465, 466, 900, 901,
                                              902, 903, 904, 905, 906, 907, 908};

constexpr std::string_view redaction = "[redacted]";

template <std::size_t N>
bool contains(const std::array<int, N>& codes, int code) {
    return std::ranges::binary_search(codes, code);
}

using platform::ascii::equalsIgnoringCase;
using platform::ascii::isDigit;
using platform::ascii::uppercased;

bool isOneOf(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::ranges::find(words, text) != words.end();
}

bool hasUserMarks(std::string_view prefix) { return prefix.find_first_of("!@") != std::string_view::npos; }

std::optional<int> numericCode(std::string_view command) {
    if (command.size() != 3 || !std::ranges::all_of(command, isDigit<char>)) return std::nullopt;
    return (command[0] - '0') * 100 + (command[1] - '0') * 10 + (command[2] - '0');
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) text += ' ';
        text += parts[i];
    }
    return text;
}

// FAIL, WARN and NOTE about account and operator commands name only the reply code: their
// description may quote what the user typed.
std::string standardReplyText(const std::vector<std::string>& parameters) {
    const std::string& about = parameters[0];
    if (isOneOf(about, {"REGISTER", "VERIFY", "AUTHENTICATE", "PASS", "OPER"})) {
        std::string code = parameters[1];
        std::ranges::replace(code, '_', ' ');
        std::ranges::transform(code, code.begin(), platform::ascii::toLower);
        return about + ": " + code + ".";
    }
    return about + ": " + parameters.back();
}

std::optional<std::string> numericText(const IRCMessage& line, std::string_view nickname,
                                       IRCCaseMapping mapping, bool registered) {
    const auto& parameters = line.parameters;
    if (parameters[0] != "*" && ircFold(parameters[0], mapping) != ircFold(nickname, mapping))
        return std::nullopt;
    auto code = numericCode(line.command);
    if (!code) return std::nullopt;

    bool internal = contains(internalReplies, *code);
    if (registered) {
        if (*code == 464) return std::string("464: Authentication failed.");
        if (*code == 462) return std::string("462: Already registered.");
        if (*code == 461) internal = isOneOf(uppercased(parameters[1]), {"CAP", "AUTHENTICATE", "PASS", "USER", "NICK"});
    }
    if (internal) return std::nullopt;
    // A server without capability negotiation answers CAP and AUTHENTICATE with 421; the
    // connection copes with that itself.
    if (*code == 421 && std::ranges::any_of(parameters, [](const std::string& parameter) {
            return isOneOf(uppercased(parameter), {"CAP", "AUTHENTICATE"});
        }))
        return std::nullopt;

    std::string text = joined(parameters, 1);
    // An empty message-of-the-day line is a deliberate blank line of the MOTD.
    if (text.empty() && *code != 372) return std::nullopt;
    return line.command + ": " + text;
}

// Service passwords

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The passwords a services command carries: the last word of IDENTIFY (and its alias ID),
// LOGIN, AUTH and SETPASS, the last of GHOST, REGAIN, RECOVER, RELEASE, GROUP and DROP when
// a password follows the name, the second of REGISTER, the third of SET PASSWORD, and every
// word after PASSWD (the current password and the new one, twice).
std::vector<std::string> servicePasswords(std::string_view text) {
    const auto parts = words(text);
    if (parts.size() < 2) return {};
    const std::string first = uppercased(parts[0]);
    if (isOneOf(first, {"IDENTIFY", "ID", "LOGIN", "AUTH", "SETPASS"})) return {std::string(parts.back())};
    if (isOneOf(first, {"GHOST", "REGAIN", "RECOVER", "RELEASE", "GROUP", "DROP"}) && parts.size() >= 3)
        return {std::string(parts.back())};
    if (first == "REGISTER") return {std::string(parts[1])};
    if (first == "SET" && parts.size() >= 3 && uppercased(parts[1]) == "PASSWORD") return {std::string(parts[2])};
    if (first == "PASSWD") return {parts.begin() + 1, parts.end()};
    return {};
}

// The passwords a services command sets (REGISTER, SET PASSWORD, PASSWD, SETPASS): the ones
// a services bot may quote back when it confirms the change.
std::vector<std::string> newServicePasswords(std::string_view text) {
    const auto parts = words(text);
    if (parts.empty() || !isOneOf(uppercased(parts[0]), {"REGISTER", "SET", "PASSWD", "SETPASS"})) return {};
    return servicePasswords(text);
}

// The services bots whose authentication commands carry passwords.
bool isServicesNickname(std::string_view nickname) {
    return isOneOf(uppercased(nickname), {"NICKSERV", "CHANSERV", "AUTHSERV"});
}

std::optional<std::string> parameter(const IRCMessage& message, std::size_t index) {
    if (index < message.parameters.size()) return message.parameters[index];
    return std::nullopt;
}

std::vector<std::string> rawLineSecrets(std::string_view line) {
    auto message = IRCMessage::parse(line);
    if (!message || message->command == "REGISTER") return {};
    const std::string& command = message->command;
    auto only = [](std::optional<std::string> secret) {
        return secret ? std::vector<std::string>{std::move(*secret)} : std::vector<std::string>{};
    };
    if (isOneOf(command, {"PASS", "AUTHENTICATE", "WEBIRC"})) return only(parameter(*message, 0));
    if (command == "OPER") return only(parameter(*message, 1));
    if (isOneOf(command, {"PRIVMSG", "NOTICE"})) {
        auto text = parameter(*message, 1);
        return text ? servicePasswords(*text) : std::vector<std::string>{};
    }
    // Server-side aliases of the services bots take the services command as parameters.
    if (isOneOf(command, {"NS", "NICKSERV", "CS", "CHANSERV", "AUTHSERV"}))
        return servicePasswords(joined(message->parameters, 0));
    return {};
}

std::vector<std::string> commandSecrets(const ClientCommand& command) {
    if (auto* join = command.as<ClientCommand::Join>()) {
        if (join->channel && join->password) return {*join->password};
        return {};
    }
    if (auto* direct = command.as<ClientCommand::Direct>()) {
        if (!direct->text) return {};
        if (!ClientCommand::validateRawLine("PRIVMSG " + direct->nickname + " :" + *direct->text)) return {};
        return servicePasswords(*direct->text);
    }
    if (auto* raw = command.as<ClientCommand::Raw>()) return rawLineSecrets(raw->line);
    return {};
}

// A command that carries a password is hidden whole as well: a status line may echo it.
void addConnectCommandSecrets(std::vector<std::string>& secrets, const std::string& saved) {
    const std::string slashed = saved.starts_with('/') ? saved : "/" + saved;
    auto command = ClientCommand::parse(slashed);
    if (!command) return;
    auto found = commandSecrets(*command);
    std::erase(found, std::string());
    if (found.empty()) return;
    secrets.push_back(saved);
    secrets.push_back(saved.starts_with('/') ? saved.substr(1) : saved);
    for (auto& secret : found) secrets.push_back(std::move(secret));
}

void addSASLSecrets(std::vector<std::string>& secrets, const SASLCredentials& credentials) {
    secrets.push_back(credentials.password);
    std::string message;
    message += '\0';
    message += credentials.username;
    message += '\0';
    message += credentials.password;
    secrets.push_back(platform::base64Encode(message));
    for (auto& chunk : credentials.plainChunks())
        if (chunk != "+") secrets.push_back(std::move(chunk));
}

// Every occurrence of every secret is found in the original text and overlapping finds are
// hidden as one: replacing secrets one after another would let the part of a secret that
// overlaps an earlier-replaced one through in the clear. A secret that contains another is
// therefore hidden whole, as one "[redacted]".
std::string replaceSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1))
            spans.emplace_back(at, at + secret.size());
    }
    if (spans.empty()) return std::string(text);
    std::ranges::sort(spans);

    std::string result;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < spans.size()) {
        const std::size_t start = spans[i].first;
        std::size_t end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
        result.append(text.substr(copied, start - copied));
        result.append(redaction);
        copied = end;
    }
    result.append(text.substr(copied));
    return result;
}

}  // namespace

std::vector<std::string> servicePasswordsSet(std::string_view target, std::string_view text) {
    if (!isServicesNickname(target)) return {};
    return newServicePasswords(text);
}

std::vector<std::string> typedLinePasswordsSet(std::string_view line) {
    auto message = IRCMessage::parse(line);
    if (!message) return {};
    const std::string& command = message->command;
    if (isOneOf(command, {"PRIVMSG", "NOTICE"}) && message->parameters.size() >= 2)
        return servicePasswordsSet(message->parameters[0], message->parameters[1]);
    if (isOneOf(command, {"NS", "NICKSERV", "CS", "CHANSERV", "AUTHSERV"}))
        return newServicePasswords(joined(message->parameters, 0));
    return {};
}

std::string redactedSecrets(std::string_view text, const std::vector<std::string>& secrets) {
    return replaceSecrets(text, secrets);
}

std::string redactedServicesMessage(std::string_view target, std::string_view text) {
    if (!isServicesNickname(target)) return std::string(text);
    return replaceSecrets(text, servicePasswords(text));
}

bool noticeIsFromServer(const IRCMessage& line, std::string_view fallbackServer,
                        const std::optional<std::string>& registeredServer) {
    if (!line.prefix) return true;
    const std::string& prefix = *line.prefix;
    if (hasUserMarks(prefix)) return false;
    if (equalsIgnoringCase(prefix, fallbackServer)) return true;
    if (registeredServer && equalsIgnoringCase(prefix, *registeredServer)) return true;
    // A prefix that could be a nickname is a user; a server name has a dot or other mark.
    return !Validation::nickname(prefix).has_value();
}

std::optional<Line> serverMessage(const IRCMessage& line, std::string_view nickname,
                                  IRCCaseMapping mapping, std::string_view fallbackServer,
                                  bool registered, const std::optional<std::string>& registeredServer) {
    const auto& parameters = line.parameters;
    std::optional<std::string> text;
    if (line.command == "NOTICE") {
        if (!noticeIsFromServer(line, fallbackServer, registeredServer)) return std::nullopt;
        if (parameters.size() < 2 || parameters[1].empty()) return std::nullopt;
        if (parameters[1].find('\x01') != std::string::npos) return std::nullopt;  // a CTCP reply
        text = parameters[1];
    } else {
        if (line.prefix && hasUserMarks(*line.prefix)) return std::nullopt;
        if (parameters.size() < 2) return std::nullopt;
        if (isOneOf(line.command, {"FAIL", "WARN", "NOTE"}) && parameters.size() >= 3)
            text = standardReplyText(parameters);
        else
            text = numericText(line, nickname, mapping, registered);
    }
    if (!text) return std::nullopt;
    return Line{line.prefix.value_or(std::string(fallbackServer)), std::move(*text)};
}

std::optional<MessageFormatting> presentation(std::string_view text) {
    const bool composed = text.starts_with("IRC ");
    std::string_view rest = composed ? text.substr(4) : text;
    if (rest.size() < 5 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2]) || rest[3] != ':' ||
        rest[4] != ' ')
        return std::nullopt;
    const int code = *numericCode(rest.substr(0, 3));
    if (!contains(informational, code) && !contains(handledErrors, code)) return std::nullopt;
    rest.remove_prefix(5);
    if (code == 372 && !composed) {
        // A message-of-the-day line is drawn exactly as the server sent it.
        if (rest.starts_with("- ")) rest.remove_prefix(2);
        return IRCFormatting::parse(rest, IRCFormatting::Preformatted::yes, IRCFormatting::Prepared::no);
    }
    return IRCFormatting::parse(rest, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::yes);
}

std::string redacted(std::string_view text, const std::optional<SASLCredentials>& credentials) {
    if (!credentials) return std::string(text);
    std::vector<std::string> secrets;
    addSASLSecrets(secrets, *credentials);
    return replaceSecrets(text, secrets);
}

std::vector<std::string> settingSecrets(const NetworkConfiguration& config) {
    std::vector<std::string> found;
    if (config.sasl) addSASLSecrets(found, *config.sasl);
    if (config.serverPassword) found.push_back(*config.serverPassword);
    if (config.connectCommands)
        for (const auto& command : *config.connectCommands) addConnectCommandSecrets(found, command);
    return found;
}

std::vector<std::string> secrets(const NetworkConfiguration& config) {
    auto found = settingSecrets(config);
    for (const auto& channel : config.channels)
        if (channel.joinKey) found.push_back(*channel.joinKey);
    return found;
}

std::string redacted(std::string_view text, const NetworkConfiguration& config) {
    return replaceSecrets(text, secrets(config));
}

}  // namespace velkin::model::NetworkStatus
