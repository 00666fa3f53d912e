/*
 * Collects a channel's ban, exception or invite exception list from the server's reply lines, one
 * query at a time. begin or beginManual takes the single query slot, receive matches each line
 * against it, addRow gathers the rows, and finish sorts them, caches them and resolves the
 * waiters. A failure answers the waiters but leaves the slot taken, so that late lines of the old
 * reply are not mistaken for those of a new query. The slot is freed by the end numeric, a
 * refusal, a rejected command or reset.
 */
#include "core/channels/ChannelBans.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <chrono>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::channels {

namespace {


const std::string inexactBanQueryText = "Specify exact network and channel UUIDs for the channel access list.";
const std::string banListBusyText =
    "A previous channel access list is still awaiting the server. Wait for it to finish or reconnect this network.";
const std::string typedBanListBusyText =
    "A channel access list is already awaiting the server. Wait for it to finish or reconnect this network.";
const std::string banListTimedOutText =
    "The server did not finish the channel access list. Wait for its reply or reconnect this network.";
const std::string banListIncompleteText =
    "The server could not complete the channel access list request. Wait for its reply or reconnect this network.";
const std::string banListUnsupportedText =
    "The server returned an unsupported channel access list. No partial list was retained.";
const std::string banListSetterText = "The server returned an unsupported channel access list.";
const std::string banListOversizeText =
    "This channel access list exceeds the supported size. No partial list was retained.";
const std::string banListRefusedText = "The server refused access to this channel's channel access list.";
const std::string banListChangedText =
    "This channel or its access lists changed while loading. Refresh its channel access list.";
const std::string banListDisconnectedText = "The network disconnected before the channel access list finished.";

// Servers send 367, 348 and 346 for entries, 368, 349 and 347 for the end.
struct ListNumerics {
    std::string_view entry;
    std::string_view end;
};

// The return after the switch serves only a value outside the enumeration; the named modes all
// return inside it.
ListNumerics numericsOf(ChannelListMode mode) {
    switch (mode) {
    case ChannelListMode::ban: return {"367", "368"};
    case ChannelListMode::exception: return {"348", "349"};
    case ChannelListMode::inviteException: return {"346", "347"};
    }
    return {"367", "368"};
}

// Counts only the text of a row, not its storage: mask "*!*@x" set by "op" without a time is 5 + 2
// = 7 bytes. addRow keeps its running total with this same measure.
std::size_t banRowBytes(const ChannelBan& row) {
    return row.mask.size() + (row.setBy ? row.setBy->size() : 0) + (row.setAt ? row.setAt->size() : 0);
}

// Only 36-byte texts reach the parser, whatever other forms it takes. The lower-case result gives
// one spelling per id, whichever case the caller sent.
std::optional<std::string> exactBanQueryUUID(const std::optional<std::string>& text) {
    if (!text || text->size() != 36) return std::nullopt;
    auto id = platform::UUID::parse(*text);
    if (!id) return std::nullopt;
    return id->lowercase();
}

}  // namespace

std::string withoutControlCharacters(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    // Most texts are ASCII, whose only controls are C0 and DEL.
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) kept.push_back(c);
        return kept;
    }
    // Other texts are walked by scalar and encoded again, because a control character outside
    // ASCII takes several bytes and cannot be found by looking at single ones.
    for (char32_t c : platform::unicode::scalars(text))
        if (!platform::unicode::isControl(c)) platform::unicode::appendUTF8(kept, c);
    return kept;
}

// Letter case matters: "I" is the invite exception list, while "i" names no list here.
std::optional<ChannelListMode> channelListMode(char letter) {
    switch (letter) {
    case 'b': return ChannelListMode::ban;
    case 'e': return ChannelListMode::exception;
    case 'I': return ChannelListMode::inviteException;
    default: return std::nullopt;
    }
}

// MARK: values

void ChannelBan::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("mask");
    out.string(mask);
    out.optional("setBy", setBy);
    out.optional("setAt", setAt);
    out.endObject();
}

Status ChannelBan::validateMask(std::string_view mask) {
    const APIError invalid{400, "Use a server ban mask of 1–400 bytes without spaces, controls, or commas."};
    // The limit counts bytes, not characters: 200 two-byte letters fit, 201 do not. UTF-8 validity
    // is settled before the loop below walks the scalars.
    if (mask.empty() || mask.size() > 400 || !platform::unicode::isValidUTF8(mask)) return invalid;
    for (char32_t c : platform::unicode::scalars(mask))
        if (platform::unicode::isControl(c) || platform::unicode::isWhitespaceOrLineBreak(c) || c == U',')
            return invalid;
    return {};
}

void ChannelBanList::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("networkId");
    out.string(networkId);
    out.key("conversationId");
    out.string(conversationId);
    out.key("items");
    out.beginArray();
    for (const auto& item : items) item.write(out);
    out.endArray();
    out.key("complete");
    out.boolean(complete);
    out.key("canRemove");
    out.boolean(canRemove);
    out.key("mode");
    out.string(std::string(1, letterOf(mode)));
    out.endObject();
}

Result<ChannelBanQuery> ChannelBanQuery::parse(std::span<const ChannelQueryItem> items) {
    const APIError inexact{400, inexactBanQueryText};
    if (items.size() > 4) return inexact;
    // One slot per name, in the order of `names`. The pointers refer to the caller's items and are
    // used only during this call.
    const ChannelQueryItem* found[4] = {};
    static constexpr std::string_view names[] = {"networkId", "conversationId", "refresh", "mode"};
    for (const auto& item : items) {
        auto name = std::ranges::find(names, item.name);
        if (name == std::end(names) || !item.value) return inexact;
        auto& slot = found[name - std::begin(names)];
        // A filled slot means the name came twice. The query is refused rather than letting one of
        // the two values win.
        if (slot) return inexact;
        slot = &item;
    }
    ChannelBanQuery query;
    // The ids are checked before refresh and mode, so a query with several mistakes reports the
    // ids first. A missing id becomes an empty optional and fails like a malformed one.
    auto network = exactBanQueryUUID(found[0] ? found[0]->value : std::nullopt);
    auto channel = exactBanQueryUUID(found[1] ? found[1]->value : std::nullopt);
    if (!network || !channel) return inexact;
    query.networkId = std::move(*network);
    query.conversationId = std::move(*channel);
    // The value can be read without a test, since the loop above refused items without one. Only
    // the exact lower-case words count; "True" and "1" get the error.
    if (found[2]) {
        if (*found[2]->value != "true" && *found[2]->value != "false")
            return APIError{400, "Specify refresh as true or false."};
        query.refresh = *found[2]->value == "true";
    }
    if (found[3]) {
        const auto& letter = *found[3]->value;
        auto mode = letter.size() == 1 ? channelListMode(letter[0]) : std::nullopt;
        if (!mode) return APIError{400, "Choose a supported channel access list."};
        query.mode = *mode;
    }
    return query;
}

std::optional<std::string> ChannelBans::timestamp(std::string_view text) {
    // from_chars takes no "+", so one is dropped here: "+5" reads as 5, and "++5" is refused by
    // the next line.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Zero and negative times parse but are refused here, as are those above the upper bound.
    if (seconds < 1 || seconds > 253'402'300'799) return std::nullopt;
    return platform::formatTime(platform::UTCTime(std::chrono::seconds(seconds)), platform::TimeLayout::seconds);
}

// MARK: queries

Result<ChannelBans::Begun> ChannelBans::begin(const std::string& channelId, const std::string& name, bool refresh,
                                              model::IRCCaseMapping mapping, ChannelListMode mode) {
    assert(loop.isOnLoop());
    if (query) {
        // A caller may join only a query for the same channel and mode whose waiters are still
        // there. A typed query has no channel id and a failed one has no waiters, so both give 409
        // until the slot is freed. Joining ignores `refresh`, as the list is already on its way.
        if (query->channelId != channelId || query->mode != mode || !query->waiters)
            return APIError{409, banListBusyText};
        auto [promise, future] = makePromise<Rows>(loop);
        query->waiters->push_back(std::move(promise));
        return Begun{std::move(future), false};
    }
    auto channel = cache.find(channelId);
    if (channel != cache.end()) {
        auto list = channel->second.find(mode);
        if (list != channel->second.end()) {
            if (!refresh) return Begun{makeReadyFuture<Rows>(loop, list->second), false};
            // The old list goes before the new one arrives, so a refresh that fails leaves nothing
            // cached.
            channel->second.erase(list);
        }
    }
    auto [promise, future] = makePromise<Rows>(loop);
    query.emplace();
    query->channelId = channelId;
    query->name = name;
    query->mapping = mapping;
    query->mode = mode;
    query->waiters.emplace().push_back(std::move(promise));
    // The serial tells this query from later ones in the same slot, so the timer below can fail
    // only the query it was set for.
    query->serial = ++queries;
    // The handle lives in the query: replacing or dropping the query disarms the timer.
    query->timeout = loop.schedule(queryTimeLimit, [this, serial = query->serial] {
        if (query && query->serial == serial) fail(APIError{504, banListTimedOutText});
    });
    return Begun{std::move(future), true};
}

// Leaves the channel id and waiters empty, which makes receive report the reply lines as not
// consumed and finish cache nothing. No timer is set either: the query holds the slot until the
// server's reply or reset ends it.
Status ChannelBans::beginManual(const std::string& name, model::IRCCaseMapping mapping, ChannelListMode mode) {
    assert(loop.isOnLoop());
    if (query) return APIError{409, typedBanListBusyText};
    query.emplace();
    query->name = name;
    query->mapping = mapping;
    query->mode = mode;
    query->serial = ++queries;
    return {};
}

void ChannelBans::fail(const APIError& error) {
    if (!query) return;
    query->timeout.cancel();
    // Empty waiters mark the query as failed: begin stops joining it and receive swallows its
    // remaining rows. A second failure then finds nobody to answer.
    auto waiters = std::exchange(query->waiters, std::nullopt);
    query->rows.clear();
    query->bytes = 0;
    if (waiters)
        for (const auto& waiter : *waiters) waiter.fail(error);
}

void ChannelBans::reset() {
    // Must come before the query is dropped, so that those waiting get the 503 instead of losing
    // their promises unanswered.
    fail(APIError{503, banListDisconnectedText});
    query.reset();
    cache.clear();
}

// Without a mode, every list of the channel is dropped.
void ChannelBans::invalidate(const std::string& channelId, std::optional<ChannelListMode> mode) {
    if (auto channel = cache.find(channelId); channel != cache.end()) {
        if (mode)
            channel->second.erase(*mode);
        else
            channel->second.clear();
        if (channel->second.empty()) cache.erase(channel);
    }
    // Rows already gathered may predate the change, so a running query for the same list fails as
    // well. A typed query has no channel id and is left alone.
    if (query && query->channelId == channelId && (!mode || *mode == query->mode))
        fail(APIError{409, banListChangedText});
}

// Looks only at cached lists, so false also means that the list was not loaded. Masks are compared
// byte for byte, without case folding.
bool ChannelBans::contains(std::string_view channelId, std::string_view mask, ChannelListMode mode) const {
    auto channel = cache.find(channelId);
    if (channel == cache.end()) return false;
    auto list = channel->second.find(mode);
    if (list == channel->second.end()) return false;
    return std::ranges::any_of(list->second, [&](const ChannelBan& row) { return row.mask == mask; });
}

// MARK: replies

bool ChannelBans::sameName(std::string_view a) const {
    // Reads the query without a check, so it may be called only while one is held. Both names are
    // folded by the mapping the query began with.
    return model::ircFold(a, query->mapping) == model::ircFold(query->name, query->mapping);
}

bool ChannelBans::receive(const model::IRCMessage& message, const Redaction& redact) {
    if (!query) return false;
    // Taken before anything below can free the query, because the return value is still needed
    // afterwards. It is false for a typed query, whose lines are left to the caller.
    const bool consumed = query->channelId.has_value();
    const auto& p = message.parameters;
    const std::string& command = message.command;
    const auto refused = [&] {
        fail(APIError{403, banListRefusedText});
        query.reset();
        return consumed;
    };

    // FAIL MODE <context...> <description>: the context naming our channel refuses it.
    if (command == "FAIL" && !p.empty() && p[0] == "MODE") {
        // Starts after "MODE" and stops before the last parameter, so a description that happens
        // to equal the channel name is no match. With MODE, a code, "#a" and a text, only the code
        // and "#a" are compared.
        for (std::size_t i = 1; i + 1 < p.size(); ++i)
            if (sameName(p[i])) return refused();
    }
    if (p.size() >= 3) {
        const bool unknownLetter = command == "472" && p[1] == std::string(1, letterOf(query->mode));
        const bool unknownCommand =
            (command == "421" || command == "461") && platform::ascii::uppercased(p[1]) == "MODE";
        // The server threw the query line away: no end numeric will come to free the query,
        // and holding it would refuse every MODE line and channel action until a reconnect.
        if (unknownLetter || unknownCommand) {
            fail(APIError{400, banListIncompleteText});
            query.reset();
            return consumed;
        }
    }
    if (p.size() < 2 || !sameName(p[1])) return false;
    const auto numerics = numericsOf(query->mode);
    if (command == numerics.entry) {
        if (!consumed) return false;
        // After a failure the rows are dropped but still count as consumed, until the end numeric
        // frees the slot.
        if (query->waiters) addRow(message, redact);
        return true;
    }
    if (command == numerics.end) {
        finish();
        return consumed;
    }
    if (command == "403" || command == "442" || command == "482") return refused();
    return false;
}

void ChannelBans::addRow(const model::IRCMessage& message, const Redaction& redact) {
    const auto& p = message.parameters;
    // One bad row fails the whole list, so a partial list is never cached. A mask that redaction
    // would alter is refused too, as the altered text would no longer be the mask the server
    // holds.
    if (p.size() < 3 || p.size() > 5 || !ChannelBan::validateMask(p[2]) || redact(p[2]) != p[2])
        return fail(APIError{502, banListUnsupportedText});
    ChannelBan row{p[2], std::nullopt, std::nullopt};
    if (p.size() >= 4) {
        // The size is measured after control characters and redacted text have been dealt with, on
        // the text that would be kept.
        row.setBy = redact(withoutControlCharacters(p[3]));
        if (row.setBy->size() > maximumSetterBytes) return fail(APIError{502, banListSetterText});
    }
    // An unreadable time does not fail the list; the row is kept without one.
    if (p.size() == 5) row.setAt = timestamp(p[4]);

    // A mask sent again replaces its row and counts once.
    auto existing = query->rows.find(row.mask);
    const std::size_t replaced = existing == query->rows.end() ? 0 : banRowBytes(existing->second);
    // With 100 bytes held, a row of 30 replaced by one of 35 gives 100 - 30 + 35 = 105. The row
    // limit applies only to new masks, so a full list still takes a replacement.
    const std::size_t bytes = query->bytes - replaced + banRowBytes(row);
    if ((existing == query->rows.end() && query->rows.size() >= maximumRows) || bytes > maximumBytes)
        return fail(APIError{502, banListOversizeText});
    query->bytes = bytes;
    query->rows.insert_or_assign(row.mask, std::move(row));
}

void ChannelBans::finish() {
    // The query is moved out and the slot freed before any waiter is resolved, so the slot is open
    // again by then.
    auto finished = std::move(*query);
    query.reset();
    finished.timeout.cancel();
    // The end of a typed or failed query only frees the slot. Caching here would store an empty
    // list as if the server had sent it.
    if (!finished.channelId || !finished.waiters) return;
    Rows rows;
    rows.reserve(finished.rows.size());
    for (auto& [mask, row] : finished.rows) rows.push_back(std::move(row));
    // Scalar order of the canonical forms; for ASCII masks plain byte order, so upper case
    // sorts before lower case. The map already gives byte order; only non-ASCII masks can
    // move.
    const bool ascii = std::ranges::all_of(rows, [](const ChannelBan& row) {
        return std::ranges::all_of(row.mask, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    });
    // Keys pair the composed form with the row's old position. "e" followed by a combining acute
    // starts with byte 0x65 but composes to 0xC3 0xA9, so it moves behind "z" (0x7A). The stable
    // sort keeps byte order between masks with equal composed forms.
    if (!ascii) {
        std::vector<std::pair<std::string, std::size_t>> keys;
        for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(platform::unicode::nfc(rows[i].mask), i);
        std::ranges::stable_sort(keys, {}, &std::pair<std::string, std::size_t>::first);
        Rows sorted;
        sorted.reserve(rows.size());
        for (const auto& key : keys) sorted.push_back(std::move(rows[key.second]));
        rows = std::move(sorted);
    }
    // Stored before the waiters resolve, so the cache already holds what they receive. A list
    // without rows is stored too, and begin then answers from it without a new query.
    cache[*finished.channelId][finished.mode] = rows;
    for (const auto& waiter : *finished.waiters) waiter.resolve(rows);
}

}  // namespace velkin::channels
