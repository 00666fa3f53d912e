/*
 * Checks a typed REGISTER line before it is sent and turns the server's replies into sentences for
 * the user. `make` parses the line, splits the server's capability value into a key and value map,
 * and tests account, email and password against it in that order, so the user hears of the first
 * problem only. `outcome` works apart from that: it keeps no state and judges each message alone.
 * A reply whose failure code has no sentence in the table still ends in a general refusal.
 */
#include "core/irc/IRCAccountRegistration.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/model/ClientCommand.h"
#include "core/platform/Unicode.h"

namespace velkin::irc {

namespace {

const std::string registrationUsageText =
    "Use /register * email password to create an account for your current nickname.";

// Splits at commas, then at the first equals sign of each item:
// "custom-account-name,min-password-length=8" gives the first key an empty value and the second
// "8". Empty items are skipped, and a repeated key keeps its last value. Flags are therefore
// tested with `contains`, never by their value.
std::map<std::string, std::string> registrationValues(const std::optional<std::string>& capability) {
    std::map<std::string, std::string> values;
    if (!capability) return values;
    std::size_t start = 0;
    // `start` may equal the size, so an empty value or a trailing comma takes one more pass with
    // an empty item. The last item sets `end` to the size, and `start` then passes it and ends the
    // loop.
    while (start <= capability->size()) {
        std::size_t end = capability->find(',', start);
        if (end == std::string::npos) end = capability->size();
        const std::string item = capability->substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            values[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        }
        start = end + 1;
    }
    return values;
}

// A limit counts only as plain digits reading as a positive number.
std::optional<std::size_t> registrationLimit(const std::map<std::string, std::string>& values, const char* key) {
    auto found = values.find(key);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    const std::string& text = found->second;
    // Signs, spaces and units fail here, so "+8" or "8 bytes" counts as no limit, while "08" reads
    // as 8.
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for size_t reports an error and is dropped like a zero, so the password
    // is then not held to that limit.
    if (error != std::errc{} || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

// Looks at decoded Unicode scalars rather than bytes, so whitespace outside ASCII is found as
// well.
bool registrationHasSpace(std::string_view text) {
    return std::ranges::any_of(platform::unicode::scalars(text), [](char32_t c) {
        return platform::unicode::isWhitespaceOrLineBreak(c) || platform::unicode::isLineBreak(c);
    });
}

// Asks only for exactly one "@" with text on both sides and no whitespace: "a@b" passes, while
// "@b", "a@" and "a@b@c" fail. Whether the address can be used is left to the server, which may
// answer INVALID_EMAIL or UNACCEPTABLE_EMAIL.
bool registrationEmailValid(std::string_view email) {
    const std::size_t at = email.find('@');
    return at != std::string_view::npos && email.find('@', at + 1) == std::string_view::npos && at > 0 &&
           at + 1 < email.size() && !registrationHasSpace(email);
}

// Keyed by the code that follows REGISTER in a FAIL reply. A new code needs only a row here, since
// `outcome` falls back to a general sentence for the others.
const std::map<std::string, std::string, std::less<>>& registrationFailures() {
    static const std::map<std::string, std::string, std::less<>> sentences = {
        {"NEED_NICK", "Choose a nickname before creating an account."},
        {"ACCOUNT_NAME_MUST_BE_NICK", "The account name must match your current nickname."},
        {"BAD_ACCOUNT_NAME", "This network does not allow that account name."},
        {"ACCOUNT_EXISTS", "That account already exists. Sign in with SASL or choose another nickname."},
        {"WEAK_PASSWORD",
         "The password does not meet this network's strength requirements. Try a longer password with uppercase "
         "and lowercase letters, numbers, and symbols."},
        {"UNACCEPTABLE_PASSWORD", "This network does not accept that password."},
        {"INVALID_EMAIL", "This network rejected the email address. Check it and try again."},
        {"UNACCEPTABLE_EMAIL", "This email address is not available for account registration."},
        {"ALREADY_AUTHENTICATED", "You are already signed in to an IRC account."},
        {"COMPLETE_CONNECTION_REQUIRED", "Finish connecting before creating an account."},
        {"TEMPORARILY_UNAVAILABLE", "Account registration is temporarily unavailable. Try again later."},
    };
    return sentences;
}

}  // namespace

Result<IRCAccountRegistration> IRCAccountRegistration::make(const std::string& line,
                                                            const std::optional<std::string>& capability,
                                                            std::string_view nickname, model::IRCCaseMapping mapping) {
    // Runs before parsing, so a line that breaks the raw line rules is refused with that check's
    // own error and not with the usage text.
    TRY(model::ClientCommand::validateRawLine(line));
    auto message = model::IRCMessage::parse(line);
    if (!message || message->command != "REGISTER" || message->parameters.size() != 3)
        return APIError{400, registrationUsageText};
    const auto values = registrationValues(capability);
    // Filled by position, so the order of the struct's fields must stay account, email, password,
    // line.
    IRCAccountRegistration result{message->parameters[0], message->parameters[1], message->parameters[2], line};

    if (result.account != "*" && (result.account.empty() || registrationHasSpace(result.account)))
        return APIError{400, "Choose an account name or use * for your current nickname."};
    // Without "custom-account-name" only the user's own nickname will do. Both sides are folded
    // under the network's case mapping, so "Alice" matches the nickname "alice".
    if (result.account != "*" && !values.contains("custom-account-name") &&
        model::ircFold(result.account, mapping) != model::ircFold(nickname, mapping))
        return APIError{400,
                        "This network requires the account name to match your current nickname. Use * or change your "
                        "nickname first."};
    // "*" stands for no address and passes only while the server does not ask for one. With
    // "email-required" it goes through the address check and fails there, as it has no "@".
    if ((values.contains("email-required") || result.email != "*") && !registrationEmailValid(result.email))
        return APIError{400, "Enter a valid email address for account registration."};
    if (result.password.empty()) return APIError{400, "Enter a password for the new account."};
    // `size` counts bytes, not characters: four "é" are 8 bytes in UTF-8 and meet a minimum of 8.
    // Both limits are inclusive, and a missing or unreadable one is not applied.
    if (auto minimum = registrationLimit(values, "min-password-length"); minimum && result.password.size() < *minimum)
        return APIError{400, "This network requires a password of at least " + std::to_string(*minimum) +
                                 " UTF-8 bytes."};
    if (auto maximum = registrationLimit(values, "max-password-length"); maximum && result.password.size() > *maximum)
        return APIError{400, "This network allows passwords of at most " + std::to_string(*maximum) + " UTF-8 bytes."};
    return result;
}

std::optional<IRCAccountRegistration::Outcome> IRCAccountRegistration::outcome(const model::IRCMessage& message) {
    // A prefix with "!" or "@" has the nick!user@host form of a user, so the message is not taken
    // as the server's answer. A message without a prefix is accepted.
    if (message.prefix && message.prefix->find_first_of("!@") != std::string::npos) return std::nullopt;
    const auto& p = message.parameters;
    if (message.command == "REGISTER" && p.size() >= 2 && p[0] == "SUCCESS")
        return Outcome{std::string(
            "Account created and signed in. Add this account to network settings to sign in automatically next time.")};
    // Reported as a refusal, although the server took the request, because the user cannot sign in
    // until the verification is done.
    if (message.command == "REGISTER" && !p.empty() && p[0] == "VERIFICATION_REQUIRED")
        return Outcome{APIError{
            409, "This network requires account verification. Follow its registration instructions before signing in."}};
    // The first parameter names the command that failed, so a FAIL about another command falls
    // through to no outcome. "FAIL REGISTER WEAK_PASSWORD" finds its sentence by the second
    // parameter; the server's own description is not shown.
    if (message.command == "FAIL" && p.size() >= 2 && p[0] == "REGISTER") {
        const auto& sentences = registrationFailures();
        auto found = sentences.find(p[1]);
        return Outcome{APIError{409, found != sentences.end() ? found->second
                                                              : "The network could not create the account. Check its "
                                                                "registration requirements before trying again."}};
    }
    return std::nullopt;
}

}  // namespace velkin::irc
