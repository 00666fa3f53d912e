/*
 * Turns one typed slash line into one command value or a refusal. The parser checks the whole
 * line, splits off the name and hands the trimmed argument to the helper for that name, which
 * validates it and wraps the result. A name without a helper is passed on as a raw IRC line, and
 * such lines, like the one built for /setname, must pass validateRawLine. Nothing is kept between
 * calls.
 */
#include "core/model/ClientCommand.h"

#include <algorithm>
#include <vector>

#include "core/model/ChannelManagementRequest.h"
#include "core/model/IRCMessage.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace unicode = platform::unicode;

namespace {

// Counts bytes of the whole typed line, slash included. It is wider than the raw line limit, so a
// long raw command can pass here and still be refused by validateRawLine.
constexpr std::size_t commandLineMaximum = 4096;

APIError usage(const char* sentence) { return APIError{400, sentence}; }

// Here a control character is a C0 control or DEL only: U+0080 to U+009F are left to the
// validators of the names and to the server.
bool hasControl(std::string_view text) {
    // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, count as below 0x20 and get "é" refused.
    for (unsigned char byte : text)
        if (byte < 0x20 || byte == 0x7F) return true;
    return false;
}


// Cut at every U+0020; runs of spaces count as one cut.
std::vector<std::string> commandWords(std::string_view text) {
    // For "#a  key" the first word ends at 2, the next search lands on 4 and the second word ends
    // at 7. An empty text gives no words.
    std::vector<std::string> tokens;
    std::size_t position = 0;
    while ((position = text.find_first_not_of(' ', position)) != std::string_view::npos) {
        auto end = text.find(' ', position);
        if (end == std::string_view::npos) end = text.size();
        tokens.emplace_back(text.substr(position, end - position));
        position = end;
    }
    return tokens;
}

ClientCommand make(ClientCommand::Value value) { return ClientCommand{std::move(value)}; }

std::optional<std::string> nonEmpty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

Result<ClientCommand> join(const std::string& argument) {
    auto tokens = commandWords(argument);
    if (tokens.size() > 2) return usage("Use /join #channel followed by an optional channel password.");
    ClientCommand::Join command;
    // A bare "/join" is valid and leaves both fields absent.
    if (tokens.empty()) return make(command);
    TRY(Validation::channel(tokens[0]));
    command.channel = tokens[0];
    if (tokens.size() == 2) {
        TRY(ChannelManagementRequest::key(tokens[1]));
        command.password = tokens[1];
    }
    return make(command);
}

Result<ClientCommand> invite(const std::string& argument) {
    auto tokens = commandWords(argument);
    if (tokens.empty() || tokens.size() > 2) return usage("Use /invite nickname followed by an optional channel.");
    TRY(Validation::serverNickname(tokens[0]));
    ClientCommand::Invite command{tokens[0], std::nullopt};
    if (tokens.size() == 2) {
        TRY(Validation::channel(tokens[1]));
        command.channel = tokens[1];
    }
    return make(command);
}

// The whole argument is one channel name, so "/part #a bye" fails the channel rule.
Result<std::optional<std::string>> optionalChannel(const std::string& argument) {
    // An empty optional is a success here, meaning that no channel was named; it is not a refusal.
    if (argument.empty()) return std::optional<std::string>();
    TRY(Validation::channel(argument));
    return std::optional<std::string>(argument);
}

Result<ClientCommand> part(const std::string& argument) {
    auto channel = TRY(optionalChannel(argument));
    return make(ClientCommand::Part{channel});
}

Result<ClientCommand> close(const std::string& argument) {
    auto channel = TRY(optionalChannel(argument));
    return make(ClientCommand::Close{channel});
}

Result<ClientCommand> me(const std::string& argument) {
    if (argument.empty()) return usage("Use /me followed by an action.");
    return make(ClientCommand::Action{argument});
}

Result<ClientCommand> slap(const std::string& argument) {
    TRY(Validation::nickname(argument));
    // The result is an ordinary Action, so later code cannot tell it from a "/me" with the same
    // words.
    return make(ClientCommand::Action{"slaps " + argument + " around a bit with a large trout"});
}

Result<ClientCommand> nick(const std::string& argument) {
    TRY(Validation::nickname(argument));
    return make(ClientCommand::Nick{argument});
}

Result<ClientCommand> ctcp(const std::string& argument) {
    auto query = TRY(model::CTCP::query(argument));
    return make(ClientCommand::CTCP{std::move(query.nickname), std::move(query.request)});
}

Result<ClientCommand> whois(const std::string& argument) {
    auto tokens = commandWords(argument);
    // Some clients send the nickname twice to ask the user's own server for idle time.
    bool acceptable = tokens.size() == 1 || (tokens.size() == 2 && tokens[0] == tokens[1]);
    // Refusing first guarantees that tokens[0] exists. The repeat must match exactly, so "/whois
    // Bob bob" is refused, and the second copy is then dropped.
    if (!acceptable) return usage("Use /whois nickname, or repeat the same nickname twice.");
    TRY(Validation::nickname(tokens[0]));
    return make(ClientCommand::Whois{tokens[0]});
}

// Both "Ann Lee" and ":Ann Lee" become "SETNAME :Ann Lee"; one leading colon is removed, so it is
// not doubled. The check runs on the finished line because the prefix counts towards the byte
// limit.
Result<ClientCommand> setname(const std::string& argument) {
    std::string_view name = argument;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return usage("Use /setname followed by your real name.");
    std::string line = "SETNAME :" + std::string(name);
    TRY(ClientCommand::validateRawLine(line));
    return make(ClientCommand::Raw{std::move(line)});
}

Result<ClientCommand> msg(const std::string& argument) {
    std::string_view rest = argument;
    auto cut = rest.find(' ');
    // Without a space the cut is npos and the whole argument is the nickname. For "bob  hi" the
    // cut is 3 and the text is trimmed to "hi".
    std::string nickname(rest.substr(0, cut));
    std::optional<std::string> text;
    if (cut != std::string_view::npos) text = nonEmpty(unicode::trim(rest.substr(cut), unicode::isSpace));
    TRY(Validation::nickname(nickname));
    return make(ClientCommand::Direct{std::move(nickname), std::move(text)});
}

// Extra words are refused rather than ignored, so "/quit bye" does not disconnect.
Result<ClientCommand> withoutArguments(const std::string& argument, ClientCommand::Value value) {
    if (!argument.empty()) return usage("This command does not take any arguments. Use /help for supported commands.");
    return make(std::move(value));
}

// Any other name goes to the server as typed, with the command name in upper case.
Result<ClientCommand> raw(std::string_view body, std::string_view typedName) {
    // Checked as typed; the upper-casing below changes ASCII letters only, so length and validity
    // stay the same. The rest is taken from the body, not the trimmed argument: "topic #a  Hi"
    // becomes "TOPIC #a  Hi" with both spaces kept.
    TRY(ClientCommand::validateRawLine(body));
    return make(ClientCommand::Raw{platform::ascii::uppercased(typedName) + std::string(body.substr(typedName.size()))});
}

}  // namespace

Result<ClientCommand> ClientCommand::parse(std::string_view text) {
    // Comes before the dispatch, so no helper sees a CR, LF or other C0 control. A line of exactly
    // 4096 bytes still passes.
    if (!text.starts_with('/') || text.size() > commandLineMaximum || hasControl(text))
        return usage("Enter one slash command without control characters or line breaks.");
    // Must precede the name split. One slash is dropped, so "//shrug" becomes the text "/shrug".
    if (text.starts_with("//")) return make(Literal{std::string(text.substr(1))});

    std::string_view body = text.substr(1);
    auto space = body.find(' ');
    std::string_view typedName = body.substr(0, space);
    std::string argument = space == std::string_view::npos ? std::string()
                                                            : unicode::trim(body.substr(space + 1), unicode::isSpace);
    // Lower case serves the matching alone; the typed spelling is kept for raw. For "/" or "/
    // join" the name is empty, matches nothing below and is refused by validateRawLine.
    std::string name = unicode::lowercase(typedName);

    if (name == "join") return join(argument);
    if (name == "invite") return invite(argument);
    if (name == "part" || name == "leave") return part(argument);
    if (name == "close") return close(argument);
    if (name == "me") return me(argument);
    if (name == "slap") return slap(argument);
    if (name == "nick") return nick(argument);
    if (name == "ctcp") return ctcp(argument);
    if (name == "whois") return whois(argument);
    if (name == "setname") return setname(argument);
    if (name == "msg") return msg(argument);
    if (name == "disconnect" || name == "quit") return withoutArguments(argument, Disconnect{});
    if (name == "help") return withoutArguments(argument, Help{});
    return raw(body, typedName);
}

// With no space the whole line is the name. The empty test is needed because all_of accepts an
// empty range. Letters only means that numerics and lines starting with a ":" prefix are refused.
Status ClientCommand::validateRawLine(std::string_view line) {
    std::string_view name = line.substr(0, line.find(' '));
    bool acceptable = !name.empty() && line.size() <= IRCMessage::maximumLineBytes &&
                      std::all_of(name.begin(), name.end(), platform::ascii::isLetter<char>) && !hasControl(line);
    if (!acceptable)
        return usage(
            "Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
            "characters.");
    return {};
}

}  // namespace velkin::model
