/*
 * Parses ISUPPORT parameters into mode and prefix tables, then reads mode strings and message
 * targets against them. `receive` replaces the table a parameter names, and `changes` uses the
 * tables to decide which mode letters consume an argument. `memberChanges` and
 * `channelModeSnapshot` build on that parse, while `messageTarget` and `rank` look straight into
 * the tables. A mode string is read with whatever tables stand at that moment, so the parameters
 * that govern it have to be received first; until then the header's defaults apply.
 */
#include "core/channels/IRCMemberFeatures.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace {

using platform::unicode::graphemes;
using platform::unicode::startsWithCharacters;

// Copies each cluster into a string of its own, so the stored tables do not depend on the
// parameter text staying alive.
std::vector<ModeCharacter> characters(std::string_view text) {
    auto parts = graphemes(text);
    return {parts.begin(), parts.end()};
}

// A set drops repeats, so the sizes differ when a character occurs twice: "oo" gives a list of 2
// and a set of 1.
bool distinct(const std::vector<ModeCharacter>& list) {
    return std::set<ModeCharacter>(list.begin(), list.end()).size() == list.size();
}

bool contains(const std::vector<ModeCharacter>& list, std::string_view c) {
    return std::ranges::find(list, c) != list.end();
}

// RFC-style STATUSMSG values are a handful of printable ASCII symbols; anything else is not
// a value we can trust to strip from message targets.
bool acceptableStatusMessage(std::string_view value) {
    // An empty value passes, so "STATUSMSG=" clears the prefixes just as "-STATUSMSG" does.
    return value.size() <= 16 &&
           std::ranges::all_of(value, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// Both lists are built and checked before either field is assigned, so a rejected value cannot
// leave them out of step. "ov)@+" pairs o with @ and v with +; "ov)@" is dropped because 2 modes
// face 1 symbol.
void receivePrefix(IRCMemberFeatures& features, std::string_view value) {
    // value follows "PREFIX=(": modes, ")", symbols.
    auto parts = characters(value);
    // The first ")" is the divider, and a later one counts as a symbol. With nothing on either
    // side of it, both lists become empty and no mode is a membership mode.
    auto close = std::ranges::find(parts, ")");
    if (close == parts.end()) return;
    std::vector<ModeCharacter> modes(parts.begin(), close);
    std::vector<ModeCharacter> symbols(close + 1, parts.end());
    if (modes.size() != symbols.size() || !distinct(modes) || !distinct(symbols)) return;
    features.prefixModes = std::move(modes);
    features.prefixSymbols = std::move(symbols);
}

void receiveChannelModes(IRCMemberFeatures& features, std::string_view value) {
    std::vector<std::string_view> groups;
    // Empty groups are kept because position gives a group its meaning: "b,k,l," yields four
    // groups, the last one empty, while "b,k,l" yields three and is ignored.
    for (std::size_t start = 0;;) {
        auto comma = value.find(',', start);
        groups.push_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (groups.size() != 4) return;
    for (std::size_t k = 0; k < 4; ++k) {
        auto parts = characters(groups[k]);
        features.channelModeGroups[k] = std::set<ModeCharacter>(parts.begin(), parts.end());
    }
}

// Whether a limit argument of an added "l" is a usable limit: a decimal integer within the
// signed 64-bit range, above zero.
bool positiveLimit(std::string_view text) {
    // `from_chars` does not accept a leading "+", so it is dropped here. "+50" is a usable limit;
    // "0", "-5" and "9223372036854775808" (one past the range) are not.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return false;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value > 0;
}

// `unknown` is kept apart from `never` because it ends the parse instead of reading on without an
// argument.
enum class ArgumentRule { always, whenAdding, never, unknown };

}  // namespace

void IRCMemberFeatures::receive(std::string_view parameter) {
    if (parameter == "WHOX" || startsWithCharacters(parameter, "WHOX=")) {
        whox = true;
    } else if (parameter == "-WHOX") {
        whox = false;
    } else if (parameter == "-BOT") {
        botFlag.reset();
    } else if (startsWithCharacters(parameter, "BOT=")) {
        auto parts = graphemes(parameter);
        // "BOT=" is four characters, so exactly five means a single flag character follows. "BOT="
        // and "BOT=xy" keep the earlier flag.
        if (parts.size() == 5) botFlag = std::string(parts.back());
    } else if (parameter == "-STATUSMSG") {
        statusMessagePrefixes.clear();
    } else if (startsWithCharacters(parameter, "STATUSMSG=")) {
        auto value = parameter.substr(std::string_view("STATUSMSG=").size());
        if (!acceptableStatusMessage(value)) return;
        auto parts = characters(value);
        statusMessagePrefixes = std::set<ModeCharacter>(parts.begin(), parts.end());
    } else if (parameter == "-PREFIX") {
        // Removal goes back to the header's defaults, not to empty lists, so o and v are still
        // read as membership modes.
        prefixModes = {"o", "v"};
        prefixSymbols = {"@", "+"};
    } else if (startsWithCharacters(parameter, "PREFIX=(")) {
        receivePrefix(*this, parameter.substr(std::string_view("PREFIX=(").size()));
    } else if (parameter == "-CHANMODES") {
        channelModeGroups = IRCMemberFeatures().channelModeGroups;
    } else if (startsWithCharacters(parameter, "CHANMODES=")) {
        receiveChannelModes(*this, parameter.substr(std::string_view("CHANMODES=").size()));
    }
}

// Walks the modes once while `cursor` walks the arguments. With the default tables, "+kl-l" and
// the arguments "key", "50" give +k "key", +l "50" and -l without an argument. Arguments left over
// at the end are ignored.
std::vector<IRCMemberFeatures::Change> IRCMemberFeatures::changes(std::string_view modes,
                                                                  std::span<const std::string> arguments) const {
    std::vector<Change> result;
    bool adding = true;
    std::size_t cursor = 0;
    for (auto mode : graphemes(modes)) {
        if (mode == "+" || mode == "-") {
            adding = mode == "+";
            continue;
        }
        ArgumentRule rule = ArgumentRule::unknown;
        // Membership modes and groups A and B are tested first, so a character also listed in
        // group C or D still takes its argument both ways.
        if (contains(prefixModes, mode) || channelModeGroups[0].contains(std::string(mode)) ||
            channelModeGroups[1].contains(std::string(mode)))
            rule = ArgumentRule::always;
        else if (channelModeGroups[2].contains(std::string(mode)))
            rule = ArgumentRule::whenAdding;
        else if (channelModeGroups[3].contains(std::string(mode)))
            rule = ArgumentRule::never;
        // Whether an unknown mode takes an argument cannot be told, and a wrong guess would shift
        // every later argument onto the wrong mode.
        if (rule == ArgumentRule::unknown) break;

        Change change{std::string(mode), adding, std::nullopt};
        if (rule == ArgumentRule::always || (rule == ArgumentRule::whenAdding && adding)) {
            if (cursor >= arguments.size()) break;
            change.argument = arguments[cursor++];
        }
        result.push_back(std::move(change));
    }
    return result;
}

std::vector<IRCMemberFeatures::ModeChange> IRCMemberFeatures::memberChanges(
    std::string_view modes, std::span<const std::string> arguments) const {
    std::vector<ModeChange> result;
    for (auto& change : changes(modes, arguments)) {
        // The argument check guards the dereference below; membership modes get one in both
        // directions, so "+o-v" consumes two nicknames.
        if (!change.argument || !contains(prefixModes, change.mode)) continue;
        result.push_back({std::move(*change.argument), std::move(change.mode), change.adding});
    }
    return result;
}

IRCMemberFeatures::ModeSnapshot IRCMemberFeatures::channelModeSnapshot(std::string_view modes,
                                                                       std::span<const std::string> arguments) const {
    // Arguments are found through the general parse, by the mode's position in the string,
    // so a server that lists modes we do not report still lines up the key and limit.
    const auto parsed = changes(modes, arguments);
    ModeSnapshot snapshot;
    bool adding = true;
    std::size_t position = 0;
    for (auto mode : graphemes(modes)) {
        if (mode == "+" || mode == "-") {
            adding = mode == "+";
            continue;
        }
        // Counts modes that are skipped below too, because `changes` adds one entry per mode other
        // than the signs. In "+pkl" p is not reported, yet k still has to find its key at index 1.
        const std::size_t index = position++;
        // The size test keeps out a longer cluster that merely begins with one of these letters,
        // as `front` sees only its first byte.
        if (mode.size() != 1 || std::string_view("imtsnkl").find(mode.front()) == std::string_view::npos) continue;
        Change change{std::string(mode), adding, std::nullopt};
        if (adding && (mode == "k" || mode == "l")) {
            // The parse may have stopped before this mode; the argument then stays absent and the
            // snapshot is marked incomplete below.
            if (index < parsed.size()) change.argument = parsed[index].argument;
            // An unusable limit is dropped but the change is still listed, so a reader sees that l
            // is set without a number to trust.
            if (mode == "l" && !(change.argument && positiveLimit(*change.argument))) {
                change.argument.reset();
                snapshot.complete = false;
            }
            if (mode == "k" && !change.argument) snapshot.complete = false;
        }
        snapshot.changes.push_back(std::move(change));
    }
    return snapshot;
}

// Strips one prefix at a time and returns as soon as a channel name remains. With "@" and "+" as
// prefixes, "@+#room" becomes "+#room", then "#room"; "@nick" never reaches a channel and comes
// back whole.
std::string IRCMemberFeatures::messageTarget(std::string_view target) const {
    if (statusMessagePrefixes.empty()) return std::string(target);
    std::size_t offset = 0;
    for (auto c : graphemes(target)) {
        if (!statusMessagePrefixes.contains(std::string(c))) break;
        // `substr` counts bytes, so the offset grows by the character's byte length.
        offset += c.size();
        auto rest = target.substr(offset);
        if (rest.empty()) break;
        if (startsWithCharacters(rest, "#") || startsWithCharacters(rest, "&")) return std::string(rest);
    }
    return std::string(target);
}

// A smaller number is a higher rank: by default o is 0 and v is 1.
std::optional<std::size_t> IRCMemberFeatures::rank(std::string_view mode) const {
    auto it = std::ranges::find(prefixModes, mode);
    if (it == prefixModes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - prefixModes.begin());
}

}  // namespace velkin::channels
