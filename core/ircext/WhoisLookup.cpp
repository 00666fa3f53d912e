/*
 * Runs one WHOIS at a time and hands the same result to everyone waiting for it. `begin()` opens a
 * query or joins the running one, `receive()` sorts the server's lines and stores them through
 * `append()`, and `finish()` builds the result and resolves the promises. An answered query may
 * stay in `current` until the server's closing reply, so that late lines are not taken for those
 * of a newer query. While it stays, `begin()` refuses.
 */
#include "core/ircext/WhoisLookup.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>
#include <map>

#include "core/model/IRCFormatting.h"
#include "core/model/MessageFormatting.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

namespace {

const std::string whoisBusyText = "A previous WHOIS is still awaiting the server. Wait for it to finish, or reconnect this network.";
const std::string whoisTimedOutText =
    "The server did not finish this WHOIS. These details may be incomplete. Wait for its reply or reconnect before "
    "trying again.";
const std::string whoisTooMuchText = "The server returned too much WHOIS information. These details are incomplete.";
constexpr std::int64_t whoisLatestSignOn = 253402300799;  // 9999-12-31 23:59:59 UTC

const std::map<std::string, std::string, std::less<>>& whoisFixedLabels() {
    static const std::map<std::string, std::string, std::less<>> labels{
        {"275", "Connection"},  {"276", "Certificate"}, {"307", "Registered nickname"},
        {"310", "Help operator"}, {"313", "Operator"},   {"320", "Information"},
        {"335", "Bot"},         {"338", "Actual host"}, {"378", "Host information"},
        {"379", "Modes"},       {"671", "Secure connection"}};
    return labels;
}

bool whoisNumericCommand(std::string_view command) {
    return command.size() == 3 && std::ranges::all_of(command, platform::ascii::isDigit<char>);
}

// Takes the whole text or nothing: "12" gives 12, while "", "12a", "+5" and a number too large for
// T give no value. A leading minus is read only when T is signed.
template <class T>
std::optional<T> whoisNumber(std::string_view text) {
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty() || text.front() == '+')
        return std::nullopt;
    return value;
}

// Joins the parts from `from` up to but not including `to` with single spaces. A `to` past the end
// is cut short, and an empty range gives an empty text.
std::string whoisJoined(const std::vector<std::string>& parts, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to && i < parts.size(); ++i) {
        if (i > from) text += ' ';
        text += parts[i];
    }
    return text;
}

}  // namespace

struct WhoisLookup::Query {
    std::uint64_t id = 0;
    std::string nickname;
    model::IRCCaseMapping mapping;
    std::vector<Promise<WhoisResult>> waiting;  // empty once the answer went out
    bool answered = false;
    platform::TaskHandle timeout;
    std::vector<WhoisDetail> details;
    std::vector<std::string> channels;
    // Bytes of the stored labels, values and channels, kept by `append()` to check the limit
    // without recounting.
    std::size_t bytes = 0;
    // Set once a 311 reply is stored; without it the result carries no profile.
    bool identity = false;
    // `targetError` waits here until the 318 that ends the reply reports it.
    std::optional<std::string> username, hostname, realname, account, awayMessage, targetError;

    // Both names fold with the mapping the query began with, not with one the network adopts
    // later.
    bool matches(std::string_view other) const {
        return model::ircFold(other, mapping) == model::ircFold(nickname, mapping);
    }
};

void WhoisDetail::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("label");
    out.string(label);
    out.key("value");
    out.string(value);
    out.endObject();
}

void WhoisResult::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("networkId");
    out.string(networkId);
    out.key("nickname");
    out.string(nickname);
    if (profile) {
        out.key("profile");
        profile->write(out);
    }
    out.key("details");
    out.beginArray();
    for (const auto& detail : details) detail.write(out);
    out.endArray();
    out.key("channels");
    out.beginArray();
    for (const auto& channel : channels) out.string(channel);
    out.endArray();
    out.key("complete");
    out.boolean(complete);
    out.optional("error", error);
    out.endObject();
}

WhoisLookup::WhoisLookup(platform::Loop& loop, std::string networkId) : loop(loop), networkId(std::move(networkId)) {}

Result<WhoisLookup::Begun> WhoisLookup::begin(std::string_view nickname, model::IRCCaseMapping mapping) {
    assert(loop.isOnLoop());
    TRY(model::Validation::nickname(nickname));
    if (current) {
        // Joining needs the same nickname, an answer still to come and room among the waiters. An
        // answered query refuses even its own nickname, because the server's reply to it is still
        // outstanding.
        if (!current->matches(nickname) || current->answered || current->waiting.size() >= maximumWaiters)
            return APIError{409, whoisBusyText};
        auto [promise, future] = makePromise<WhoisResult>(loop);
        current->waiting.push_back(promise);
        // The flag is false for a caller who joined and true for the one whose call opened the
        // query.
        return Begun{std::move(future), false, current->id};
    }
    auto query = std::make_shared<Query>();
    query->id = ++queries;
    query->nickname = std::string(nickname);
    query->mapping = mapping;
    auto [promise, future] = makePromise<WhoisResult>(loop);
    query->waiting.push_back(promise);
    // The handle lives in the query, so the task cannot outlive the lookup.
    query->timeout = loop.schedule(timeLimit, [this, weak = std::weak_ptr<Query>(query)] {
        auto query = weak.lock();
        // The comparison keeps a timer from ending a later query. The query is answered but not
        // released, so the rest of a slow reply still finds it.
        if (query && query == current) finish(false, whoisTimedOutText, false, WhoisEnding::unanswered);
    });
    current = query;
    return Begun{std::move(future), true, query->id};
}

std::string WhoisLookup::plain(std::string_view text) {
    std::string tabless(text);
    // Tabs turn into spaces before controls are dropped, so "a\tb" becomes "a b" and not "ab".
    std::ranges::replace(tabless, '\t', ' ');
    auto formatting = model::IRCFormatting::parse(tabless, model::IRCFormatting::Preformatted::no,
                                                  model::IRCFormatting::Prepared::no);
    const std::string visible = formatting ? formatting->plainText : tabless;
    std::string cleaned;
    cleaned.reserve(visible.size());
    // Walks code points, not bytes, so that a multi-byte character is kept or dropped as a whole.
    for (char32_t scalar : platform::unicode::scalars(visible))
        if (!platform::unicode::isControl(scalar)) platform::unicode::appendUTF8(cleaned, scalar);
    return cleaned;
}

// Takes the whole count of each unit from the largest down and passes the remainder on, leaving
// out units with a count of zero. 90061 gives "1 day, 1 hour, 1 minute, 1 second" and 3605 gives
// "1 hour, 5 seconds".
std::string WhoisLookup::duration(std::uint64_t seconds) {
    static constexpr std::pair<std::uint64_t, const char*> units[] = {
        {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    std::string text;
    for (const auto& [size, name] : units) {
        if (seconds < size) continue;
        const std::uint64_t count = seconds / size;
        seconds %= size;
        if (!text.empty()) text += ", ";
        text += std::to_string(count) + " " + name + (count == 1 ? "" : "s");
    }
    return text.empty() ? "0 seconds" : text;
}

std::string WhoisLookup::signedOn(std::int64_t secondsSince1970) {
    return platform::formatTime(platform::UTCTime(std::chrono::seconds(secondsSince1970)),
                                platform::TimeLayout::forPeople);
}

void WhoisLookup::receive(const model::IRCMessage& message, std::string_view recipient,
                          const std::function<std::string(std::string_view)>& redact) {
    if (!current) return;
    // Only server lines count; a user cannot answer for the server.
    if (!message.prefix || message.prefix->empty() || message.prefix->find_first_of("!@") != std::string::npos)
        return;
    const auto& p = message.parameters;
    // Codes and controls go first: dropped after redaction, they could join the halves of a
    // secret they kept apart.
    auto clean = [&](std::string_view text) { return redact(plain(text)); };
    // Joins before cleaning, so `redact` sees a text that spans several parameters in one piece.
    auto cleanText = [&](std::size_t from) { return clean(whoisJoined(p, from, p.size())); };
    const std::string& command = message.command;

    if (command == "FAIL") {
        if (p.size() < 3 || platform::ascii::uppercased(p[0]) != "WHOIS") return;
        // With exactly three parameters the line names no nickname and is taken to concern the
        // running query. With more, one between the code and the closing text has to match: in
        // "WHOIS CODE bob text" that is "bob".
        bool concerns = p.size() == 3;
        for (std::size_t i = 2; i + 1 < p.size(); ++i) concerns = concerns || current->matches(p[i]);
        if (!concerns || current->answered) return;
        // When `append()` returns false it has already finished the query, so it must not be
        // finished here again.
        if (append({{"Error", cleanText(1)}}, {})) finish(false, "The IRC server refused this WHOIS request.", false);
        return;
    }
    // The first parameter is the addressee and the second is what the reply is about, so both must
    // exist before they are read below.
    if (!whoisNumericCommand(command) || p.size() < 2 ||
        model::ircFold(p[0], current->mapping) != model::ircFold(recipient, current->mapping))
        return;
    if ((command == "421" || command == "461" || command == "263") && platform::ascii::uppercased(p[1]) == "WHOIS") {
        // No end of reply follows these, so they end the query instead of leaving it waiting.
        if (current->answered) {
            // The waiters already have their answer; this only makes room for the next `begin()`.
            current.reset();
            return;
        }
        const std::string error = command == "263" ? "The server is busy. Wait before trying WHOIS again."
                                                   : "The IRC server could not complete this WHOIS request.";
        if (append({{"Error", cleanText(1)}}, {})) finish(false, error, true);
        return;
    }
    if (!current->matches(p[1])) return;
    // The end of the reply. It frees a query that was answered early, and otherwise answers it, as
    // complete unless an earlier line left a `targetError`.
    if (command == "318") {
        if (current->answered) {
            current.reset();
        } else {
            const auto error = current->targetError;
            finish(!error, error, true);
        }
        return;
    }
    // Late lines of an answered query stop here; storing them would change nothing the waiters
    // see.
    if (current->answered) return;

    // The values are cleaned one by one for single fields, and the joined text again as a whole,
    // because pieces that pass alone may still form something `redact` has to catch.
    std::vector<std::string> values;
    for (std::size_t i = 2; i < p.size(); ++i) values.push_back(clean(p[i]));
    const std::string text = clean(whoisJoined(p, 2, p.size()));
    auto& query = *current;

    // Only noted for now: the query stays open until its 318, which then reports the error.
    if (command == "401" || command == "402" || command == "431") {
        if (append({{"Error", text}}, {}))
            query.targetError = command == "401" ? "The server reported that this nickname is not online."
                                                 : "The server could not find this nickname or its server.";
        return;
    }
    if (command == "311" && values.size() >= 4) {
        // The first two values are user and host and the last is the real name. Anything between
        // them other than "*" becomes the identity row, so "ann", "host", "*", "Ann Lee" gives
        // three rows and no identity.
        std::vector<WhoisDetail> rows{{"Username", values[0]}, {"Hostname", values[1]}, {"Real name", values.back()}};
        std::vector<std::string> middle;
        for (std::size_t i = 2; i + 1 < values.size(); ++i)
            if (values[i] != "*") middle.push_back(values[i]);
        if (auto identity = clean(whoisJoined(middle, 0, middle.size())); !identity.empty())
            rows.push_back({"Identity", identity});
        // The profile fields follow only when the rows were stored; otherwise the result has
        // already gone out without them.
        if (append(std::move(rows), {})) {
            query.identity = true;
            query.username = values[0];
            query.hostname = values[1];
            query.realname = values.back();
        }
        return;
    }
    if (command == "301") {
        if (append({{"Away", text}}, {})) query.awayMessage = text;
        return;
    }
    // The row shows the full text, while the profile takes the first value alone. A "*" there
    // clears the account.
    if (command == "330" && !values.empty()) {
        if (append({{"Account", text}}, {}))
            query.account = values[0] == "*" ? std::nullopt : std::optional(values[0]);
        return;
    }
    if (command == "312" && !values.empty()) {
        std::vector<WhoisDetail> rows{{"Server", values[0]}};
        if (values.size() >= 2) rows.push_back({"Server information", clean(whoisJoined(values, 1, values.size()))});
        (void)append(std::move(rows), {});
        return;
    }
    if (command == "317" && values.size() >= 2) {
        auto idle = whoisNumber<std::uint64_t>(values[0]);
        auto signon = whoisNumber<std::int64_t>(values[1]);
        // Numbers that do not parse, or a sign-on time outside the accepted range, keep the line
        // as plain text instead of losing it.
        if (!idle || !signon || *signon < 0 || *signon > whoisLatestSignOn) {
            (void)append({{"Idle / signed on", text}}, {});
            return;
        }
        std::vector<WhoisDetail> rows{{"Idle", duration(*idle)}};
        // A sign-on time of 0 gives no row, where it would otherwise show a date in 1970.
        if (*signon != 0) rows.push_back({"Signed on", signedOn(*signon)});
        (void)append(std::move(rows), {});
        return;
    }
    if (command == "319") {
        std::vector<std::string> entries;
        std::size_t position = 0;
        // Splits at whitespace and skips runs of it. After the last entry `position` is npos, from
        // which the next search finds nothing, and that ends the loop.
        while ((position = text.find_first_not_of(" \t\n\r\f\v", position)) != std::string::npos) {
            auto end = text.find_first_of(" \t\n\r\f\v", position);
            entries.push_back(text.substr(position, end == std::string::npos ? std::string::npos : end - position));
            position = end;
        }
        (void)append({}, entries);
        return;
    }
    const auto& labels = whoisFixedLabels();
    // A numeric without a label of its own still gets a row, such as "Reply 344".
    auto label = labels.find(command);
    (void)append({{label != labels.end() ? label->second : "Reply " + command, text}}, {});
}

// Stores the rows and channels together or not at all. Going over a limit finishes the query and
// returns false, after which the caller must neither finish it nor add to it.
bool WhoisLookup::append(std::vector<WhoisDetail> rows, const std::vector<std::string>& channels) {
    auto& query = *current;
    std::vector<std::string> added;
    // Channels already stored or repeated within this line are dropped before counting, so repeats
    // use up none of the limits.
    for (const auto& entry : channels)
        if (std::ranges::find(query.channels, entry) == query.channels.end() &&
            std::ranges::find(added, entry) == added.end())
            added.push_back(entry);
    std::size_t bytes = 0;
    for (const auto& row : rows) bytes += row.label.size() + row.value.size();
    for (const auto& entry : added) bytes += entry.size();
    // Reaching a limit exactly is allowed; only going past it ends the query.
    if (query.details.size() + rows.size() > maximumDetails || query.channels.size() + added.size() > maximumChannels ||
        query.bytes + bytes > maximumBytes) {
        finish(false, whoisTooMuchText, false);
        return false;
    }
    for (auto& row : rows) query.details.push_back(std::move(row));
    for (auto& entry : added) query.channels.push_back(std::move(entry));
    query.bytes += bytes;
    return true;
}

// Answers the waiters with what has been gathered. `complete` or `release` also frees the lookup;
// with neither, the answered query stays in `current` and holds off new ones until a closing reply
// or a connection change.
void WhoisLookup::finish(bool complete, const std::optional<std::string>& error, bool release, WhoisEnding ending) {
    if (!current) return;
    // This copy keeps the query alive when `current` is reset further down.
    auto query = current;
    query->timeout.cancel();
    auto waiting = std::move(query->waiting);
    query->waiting.clear();
    // True when this call is the one that answers, which has to be read before `answered` is set.
    const bool hadAnswer = !query->answered;
    query->answered = true;

    WhoisResult result;
    result.networkId = networkId;
    result.nickname = query->nickname;
    // Without a 311 the other replies still show up in the details, but there is no user, host or
    // real name to build a profile on.
    if (query->identity) {
        UserProfile profile;
        profile.nickname = query->nickname;
        profile.account = query->account;
        // No away message leaves the state unknown; it is never reported as false.
        if (query->awayMessage) profile.away = true;
        profile.awayMessage = query->awayMessage;
        profile.username = query->username;
        profile.hostname = query->hostname;
        profile.realname = query->realname;
        profile.avatars = MemberAvatars::references(query->realname);
        result.profile = std::move(profile);
    }
    result.details = query->details;
    result.channels = query->channels;
    result.complete = complete;
    result.error = error;
    result.ending = ending;

    // Comes before the promises resolve, so code that a resolution sets off finds a released
    // lookup ready for `begin()`.
    if (complete || release) current.reset();
    if (!hadAnswer) return;
    for (const auto& promise : waiting) promise.resolve(result);
}

// The id keeps a late failure report from ending a newer query. The query is not released, since
// the server may have received the request and still reply.
void WhoisLookup::writeFailed(std::uint64_t query) {
    if (!current || current->id != query || current->answered) return;
    finish(false, "The WHOIS request could not be confirmed. Wait for the server or reconnect before trying again.",
           false, WhoisEnding::writeFailed);
}

// The answered query keeps its old mapping and its place, so its closing reply is still matched by
// the rules it began with.
void WhoisLookup::mappingChanged() {
    if (!current || current->answered) return;
    finish(false,
           "The server changed nickname matching while WHOIS was running. Wait for its reply or reconnect before "
           "trying again.",
           false, WhoisEnding::unanswered);
}

void WhoisLookup::connectionChanged() {
    if (!current) return;
    if (!current->answered)
        finish(false, "The network connection changed before WHOIS finished. These details may be incomplete.", false,
               WhoisEnding::unanswered);
    // The reply belonged to the old connection, so there is no closing line to wait for, and a
    // query answered earlier is dropped here too.
    current.reset();
}

}  // namespace velkin::ircext
