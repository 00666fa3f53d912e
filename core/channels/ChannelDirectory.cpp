/*
 * Follows one LIST exchange with the server from request to end numeric and turns its rows into
 * pages that devices can sort, search and scroll. Two states run side by side: `owner` says whose
 * LIST the server is still answering, `status` says what devices see of the browser listing. They
 * part when a listing fails early: the status is then an error while the owner stays until the
 * server is done. `begin` opens a listing, `receive` feeds its rows to `collect` and sorts them at
 * the end numeric, and `page` reads the result. The query and body parsers check device input
 * before it gets that far.
 */
#include "core/channels/ChannelDirectory.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include "core/model/IRCFormatting.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"
#include "core/platform/WireWords.h"

namespace velkin::channels {

namespace {

namespace bj = boost::json;

const std::string directoryNotCurrentText = "This channel list is no longer current. Refresh the channel browser.";
const std::string directoryBusyText =
    "A previous LIST is still awaiting the server. Wait for it to finish, or reconnect this network.";
const std::string typedDirectoryBusyText =
    "A LIST is already awaiting the server. Wait for it to finish, or reconnect this network.";
const std::string directoryTimedOutText =
    "The server did not finish its channel list. Wait for it to finish, or reconnect this network.";
const std::string directoryDisconnectedText =
    "The network disconnected before its channel list finished. Reconnect and refresh.";
const std::string invalidDirectoryQueryText = "Invalid channel directory query.";
const std::string directoryUUIDText = "Directory networkId and requestId must be UUIDs.";

constexpr platform::WireWords<DirectoryStatus, 3> directoryStatusWords{{
    {DirectoryStatus::loading, "loading"},
    {DirectoryStatus::complete, "complete"},
    {DirectoryStatus::error, "error"},
}};

// The cast matters where plain char is signed: a byte such as 0xC3 would be negative there and
// pass as ASCII.
bool directoryASCII(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text is settled by a byte scan; other text needs the Unicode check, because control
// characters such as U+0085 lie beyond ASCII.
bool directoryHasControl(std::string_view text) {
    if (directoryASCII(text))
        return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return platform::unicode::containsControl(text);
}

// A decimal with an optional sign, 0 to 2147483647.
std::optional<std::int64_t> directoryUserCount(std::string_view text) {
    // `from_chars` takes no plus sign, so one is removed first: "+12" gives 12, while "++12" still
    // begins with a plus and is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed: "12a" stops at the "a" and is refused, as is a number too
    // large for 64 bits.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    if (value < 0 || value > 2'147'483'647) return std::nullopt;
    return value;
}

// The integer the text writes in its plain form: what printing the number gives back.
std::optional<std::int64_t> directoryPlainInteger(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Printing the value again catches spellings that parse but are not plain: "007" prints as "7"
    // and "-0" as "0", so both are refused.
    if (error != std::errc{} || end != text.data() + text.size() || std::to_string(value) != text)
        return std::nullopt;
    return value;
}

// Texts compare scalar by scalar in canonical form; UTF-8 byte order is scalar order.
std::string directorySortKey(const std::string& text) {
    // Normalisation leaves ASCII unchanged, so the common case skips it.
    return directoryASCII(text) ? text : platform::unicode::nfc(text);
}

// glibc's memmem stays linear where a naive find slows down on long topics full of near
// misses; on short texts its set-up costs more than the search.
bool directoryContains(const std::string& text, const std::string& part) {
    if (text.size() < 256) return text.find(part) != std::string::npos;
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

}  // namespace

// MARK: values

std::string_view wireName(DirectoryStatus status) { return platform::wordOf<directoryStatusWords>(status); }

std::optional<DirectoryStatus> parseDirectoryStatus(std::string_view word) {
    return platform::stateOfWord<directoryStatusWords>(word);
}

void DirectoryChannel::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("name");
    out.string(name);
    out.key("users");
    out.integer(users);
    out.key("topic");
    out.string(topic);
    out.endObject();
}

void ChannelDirectoryPage::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(apiVersion);
    out.key("networkId");
    out.string(networkId);
    out.key("requestId");
    out.string(requestId);
    out.key("status");
    out.string(wireName(status));
    out.key("channels");
    out.beginArray();
    for (const auto& channel : channels) channel.write(out);
    out.endArray();
    out.key("total");
    out.integer(total);
    out.key("matched");
    out.integer(matched);
    out.key("offset");
    out.integer(offset);
    out.key("hasMore");
    out.boolean(hasMore);
    out.key("truncated");
    out.boolean(truncated);
    out.key("error");
    out.stringOrNull(error);
    out.endObject();
}

// The result is lower-cased because `page` compares ids as plain strings, and `begin` makes its
// request id in lower case.
Result<std::string> ChannelDirectoryQuery::uuid(std::string_view text) {
    if (text.size() != 36) return APIError{400, directoryUUIDText};
    auto id = platform::UUID::parse(text);
    if (!id) return APIError{400, directoryUUIDText};
    return id->lowercase();
}

// Checks run from shape to content: unknown, repeated or valueless items first, then the number
// format, the UUIDs, the search text and last the ranges. The first failure decides which sentence
// the device gets.
Result<ChannelDirectoryQuery> ChannelDirectoryQuery::parse(std::size_t targetBytes,
                                                           std::span<const ChannelQueryItem> items) {
    const APIError invalid{400, invalidDirectoryQueryText};
    if (targetBytes > 4096 || items.size() > 6) return invalid;
    static constexpr std::string_view names[] = {"networkId", "requestId", "q", "sort", "offset", "limit"};
    // Slots run parallel to `names`, so "q" is slot 2 and "limit" slot 5; a new name must keep
    // both arrays, the item limit and the indexes below in step. The pointers refer into `items`,
    // and what the query keeps is copied out of them.
    const std::string* found[6] = {};
    for (const auto& item : items) {
        auto name = std::ranges::find(names, item.name);
        if (name == std::end(names) || !item.value || !platform::unicode::isValidUTF8(*item.value)) return invalid;
        auto& slot = found[name - std::begin(names)];
        // A repeated name is refused rather than letting the later value win.
        if (slot) return invalid;
        slot = &*item.value;
    }
    const auto* network = found[0];
    const auto* request = found[1];
    const auto* search = found[2];
    const auto* sort = found[3];
    if (!network || !request) return invalid;
    if (sort && *sort != "users" && *sort != "name") return invalid;

    ChannelDirectoryQuery query;
    for (auto [index, field, key] : {std::tuple{4, &query.offset, "offset"}, std::tuple{5, &query.limit, "limit"}}) {
        // An absent item keeps the struct's default: offset 0 and limit 50.
        if (!found[index]) continue;
        auto value = directoryPlainInteger(*found[index]);
        if (!value) return APIError{400, std::string("Invalid directory ") + key + "."};
        *field = *value;
    }
    auto networkId = TRY(uuid(*network));
    auto requestId = TRY(uuid(*request));
    query.networkId = std::move(networkId);
    query.requestId = std::move(requestId);
    const std::string q = search ? *search : std::string();
    // Both limits are needed because one grapheme can take many bytes: 200 four-byte characters
    // make exactly 800 bytes and pass, but 40 clusters of 25 bytes make 1000 and fail. The text is
    // measured before trimming, so surrounding spaces count.
    if (platform::unicode::graphemeCount(q) > 200 || q.size() > 800 || platform::unicode::containsControl(q))
        return APIError{400, "Search for up to 200 characters without control characters."};
    if (query.offset < 0 || query.offset > 2'147'483'647 || query.limit < 1 || query.limit > 100)
        return APIError{400, "Directory offset must be nonnegative and limit must be between 1 and 100."};
    query.sort = sort && *sort == "name" ? Sort::name : Sort::users;
    // A search of nothing but white space ends up empty, which `page` takes as no search.
    query.text = platform::unicode::trimWhitespace(q);
    return query;
}

Result<std::optional<ChannelDirectoryStartRequest>> ChannelDirectoryStartRequest::fromJSON(const bj::value& value) {
    const auto* object = value.if_object();
    if (!object) return std::optional<ChannelDirectoryStartRequest>{};
    // Unknown keys are looked for before the members are read, so a body with a stray key gets
    // this sentence even if its networkId is missing too.
    for (const auto& field : *object)
        if (field.key() != "networkId" && field.key() != "refresh")
            return APIError{400, "Invalid channel directory request."};
    // A reader's error is deliberately not passed on with TRY: here and below it becomes the empty
    // optional, which tells the caller that the shape was wrong.
    auto reader = platform::json::Reader::of(value);
    if (!reader) return std::optional<ChannelDirectoryStartRequest>{};
    auto network = reader->string("networkId");
    auto refresh = reader->optionalBoolean("refresh");
    if (!network || !refresh) return std::optional<ChannelDirectoryStartRequest>{};
    auto id = TRY(ChannelDirectoryQuery::uuid(*network));
    return std::optional<ChannelDirectoryStartRequest>{ChannelDirectoryStartRequest{id, refresh->value_or(false)}};
}

// MARK: the listing

ChannelDirectory::ChannelDirectory(std::string networkId, platform::Loop& loop)
    : networkId(std::move(networkId)), loop(loop) {}

Result<bool> ChannelDirectory::begin(bool refresh, model::IRCCaseMapping listingMapping) {
    assert(loop.isOnLoop());
    // A listing that ended in an error passes both checks, so it can be started again without
    // `refresh`.
    if (requestId) {
        if (status == DirectoryStatus::loading) return false;
        if (!refresh && status == DirectoryStatus::complete) return false;
    }
    // After a time-out the owner is still the browser, so a new LIST has to wait: late rows do not
    // say which LIST they answer and would mix with the new ones. Nothing has been cleared yet, so
    // a refusal leaves a finished listing readable.
    if (owner != Owner::none) return APIError{409, directoryBusyText};
    // The new id makes pages of the previous listing answer 409 instead of mixing two listings
    // while a device scrolls.
    requestId = platform::UUID::random().lowercase();
    status = DirectoryStatus::loading;
    error.reset();
    truncated = false;
    bytes = 0;
    rows.clear();
    rowIndex.clear();
    byName.clear();
    byUsers.clear();
    // The mapping is fixed for the whole listing, because the rows are folded as they arrive and
    // the search text later in `page`; the two must fold alike to match.
    mapping = listingMapping;
    owner = Owner::browser;
    // The handle is a member: the directory going away disarms the timer.
    timeout = loop.schedule(listTimeLimit, [this] { fail(directoryTimedOutText); });
    return true;
}

// Rows, status and request id are left alone, so a finished browser listing can still be paged
// while the typed LIST runs.
Status ChannelDirectory::beginManual(std::optional<std::string> server) {
    assert(loop.isOnLoop());
    if (owner != Owner::none) return APIError{409, typedDirectoryBusyText};
    owner = Owner::manual;
    manualServer = std::move(server);
    return {};
}

// Does nothing unless a browser listing is loading, so callers need not check first and the first
// reason stands: a disconnection after a time-out keeps the time-out's sentence. The owner is not
// released here, since the server may still be sending rows; that is left to `end`.
void ChannelDirectory::fail(const std::string& sentence) {
    if (owner != Owner::browser || status != DirectoryStatus::loading) return;
    status = DirectoryStatus::error;
    error = sentence;
    timeout.cancel();
}

// Frees the directory for the next LIST without touching the status, so a failure must be recorded
// by `fail` beforehand.
void ChannelDirectory::end() {
    timeout.cancel();
    owner = Owner::none;
    manualServer.reset();
}

void ChannelDirectory::disconnected() {
    assert(loop.isOnLoop());
    // `fail` must come before `end`, which clears the owner that `fail` tests. The other way round
    // the listing would stay loading with its timer cancelled, and `begin` would go on answering
    // that no LIST is needed.
    fail(directoryDisconnectedText);
    end();
}

bool ChannelDirectory::receive(const model::IRCMessage& message, const Redaction& redact) {
    if (owner == Owner::none) return false;
    // Read before anything calls `end`, which clears the owner; the return values below still need
    // to know whose LIST the line belonged to.
    const bool browser = owner == Owner::browser;
    const auto& p = message.parameters;
    const std::string& command = message.command;
    // These numerics carry our nickname first and the refused command second, as in "421 nick LIST
    // :Unknown command".
    const auto namesList = [&] { return p.size() >= 3 && platform::ascii::uppercased(p[1]) == "LIST"; };
    const auto refusal = [&](const std::string& sentence, bool ends) {
        fail(sentence);
        if (ends) end();
        return browser;
    };
    if (command == "321") return browser;
    if (command == "322") {
        // Rows that arrive after a failure are dropped, yet still reported as ours so that they go
        // no further.
        if (browser && status == DirectoryStatus::loading) collect(message, redact);
        return browser;
    }
    if (command == "323") {
        // A late 323 after a time-out frees the directory but does not turn the error into a
        // finished listing.
        const bool loading = browser && status == DirectoryStatus::loading;
        end();
        if (loading) {
            status = DirectoryStatus::complete;
            buildOrders();
        }
        return browser;
    }
    // Concerns a typed LIST aimed at a server that does not exist. It ends the wait only if the
    // names match, and the line is passed on in either case.
    if (command == "402") {
        if (owner == Owner::manual && manualServer && p.size() > 2 &&
            platform::ascii::equalsIgnoringCase(p[1], *manualServer))
            end();
        return false;
    }
    // This numeric may come with just the nickname and a text, naming no command; with more
    // parameters it must name LIST.
    if (command == "521" && (p.size() == 2 || namesList()))
        return refusal("The server refused the channel list syntax (IRC 521). Try refreshing later.", true);
    if ((command == "263" || command == "421" || command == "461" || command == "416") && namesList())
        // 416 (output too large) still ends with 323; until then the LIST is the server's.
        return refusal("The server refused the channel list (IRC " + command + "). Try refreshing later.",
                       command != "416");
    // A FAIL line has no nickname in front, so the command is its first parameter.
    if (command == "FAIL" && !p.empty() && platform::ascii::uppercased(p[0]) == "LIST")
        return refusal("The server refused the channel list. Try refreshing later.", true);
    return false;
}

void ChannelDirectory::collect(const model::IRCMessage& message, const Redaction& redact) {
    const auto& p = message.parameters;
    // A row has four parameters: our nickname, channel, user count and topic. With any other
    // number `users` stays empty, and the next condition then stops before it reads `p[1]`.
    auto users = p.size() == 4 ? directoryUserCount(p[2]) : std::nullopt;
    if (!users || !model::Validation::channel(p[1]) || directoryHasControl(p[1])) {
        truncated = true;
        return;
    }
    std::string key = model::ircFold(p[1], mapping);
    auto existing = rowIndex.find(key);
    // A full list takes no new channel: its topic need not be read at all.
    if (existing == rowIndex.end() && (rows.size() >= maximumRows || bytes + p[1].size() > maximumBytes)) {
        truncated = true;
        return;
    }
    // The order matters: formatting codes go first, because removing just the control character of
    // a colour code would leave its digits in the text. Redaction comes last, when a secret that
    // was broken up by such codes is whole again.
    std::string topic = redact(withoutControlCharacters(model::IRCFormatting::plainText(p[3])));
    if (topic.size() > maximumTopicBytes) {
        truncated = true;
        return;
    }
    const std::size_t size = p[1].size() + topic.size();
    // A channel listed twice replaces its earlier row, so the old size is given back first: with
    // 1000 bytes held, a 60-byte row replaced by one of 100 gives 1040. `bytes` is the sum of all
    // row sizes, so the subtraction cannot wrap.
    const std::size_t replaced = existing == rowIndex.end() ? 0 : rows[existing->second].bytes;
    if ((existing == rowIndex.end() && rows.size() >= maximumRows) || bytes - replaced + size > maximumBytes) {
        truncated = true;
        return;
    }
    bytes = bytes - replaced + size;
    Row row{DirectoryChannel{p[1], *users, std::move(topic)}, std::move(key), {}, size};
    // Folded from the row, since the local `topic` has already been moved into it.
    row.foldedTopic = model::ircFold(row.channel.topic, mapping);
    if (existing != rowIndex.end()) {
        // Replacing in place keeps the position, so the entry in `rowIndex` stays right.
        rows[existing->second] = std::move(row);
        return;
    }
    // Must precede the push: the current size is the position the row is about to take, and its
    // folded name is gone once the row has been moved.
    rowIndex.emplace(row.foldedName, static_cast<std::uint32_t>(rows.size()));
    rows.push_back(std::move(row));
}

// Sorts positions instead of rows, so both orders share one set of rows. The keys are made once
// per row rather than at every comparison.
void ChannelDirectory::buildOrders() {
    std::vector<std::string> nameKeys, rawKeys;
    nameKeys.reserve(rows.size());
    rawKeys.reserve(rows.size());
    for (const auto& row : rows) {
        nameKeys.push_back(directorySortKey(row.foldedName));
        rawKeys.push_back(directorySortKey(row.channel.name));
    }
    byName.resize(rows.size());
    for (std::uint32_t i = 0; i < rows.size(); ++i) byName[i] = i;
    std::ranges::sort(byName, [&](std::uint32_t a, std::uint32_t b) {
        // Folded names are unique among the rows, so a tie means two names that became equal
        // through normalisation; the unfolded names then decide.
        if (int order = nameKeys[a].compare(nameKeys[b]); order != 0) return order < 0;
        return rawKeys[a] < rawKeys[b];
    });
    // Starting from the name order and sorting stably leaves equal counts in name order: #b with
    // 10 users, #a with 10 and #c with 25 come out as #c, #a, #b.
    byUsers = byName;
    std::ranges::stable_sort(byUsers, [&](std::uint32_t a, std::uint32_t b) {
        return rows[a].channel.users > rows[b].channel.users;
    });
}

Result<ChannelDirectoryPage> ChannelDirectory::page(const std::optional<ChannelDirectoryQuery>& query) const {
    if (!requestId) return APIError{409, directoryNotCurrentText};
    if (query && (query->networkId != networkId || query->requestId != *requestId))
        return APIError{409, directoryNotCurrentText};
    ChannelDirectoryPage page;
    page.networkId = networkId;
    page.requestId = *requestId;
    page.status = status;
    page.truncated = truncated;
    page.error = error;
    page.total = static_cast<std::int64_t>(rows.size());
    page.offset = query ? query->offset : 0;
    // A loading or failed listing gives a page without channels and with `matched` at 0, though
    // `total` already counts the rows collected.
    if (status == DirectoryStatus::complete) {
        const std::int64_t limit = query ? query->limit : firstPageRows;
        const std::string search = query ? model::ircFold(query->text, mapping) : std::string();
        const auto& order = query && query->sort == ChannelDirectoryQuery::Sort::name ? byName : byUsers;
        for (std::uint32_t index : order) {
            const Row& row = rows[index];
            if (!search.empty() && !directoryContains(row.foldedName, search) &&
                !directoryContains(row.foldedTopic, search))
                continue;
            // Each match is counted, also past the page's end, so `matched` covers the whole
            // search. Before the increment it is the match's zero-based position: with offset 50
            // and limit 50, the 51st to the 100th match are taken.
            if (page.matched++ >= page.offset && std::int64_t(page.channels.size()) < limit)
                page.channels.push_back(row.channel);
        }
    }
    // With offset 100, 50 rows and 180 matches, 150 is below 180 and more remain; an offset beyond
    // the last match gives false.
    page.hasMore = page.offset + std::int64_t(page.channels.size()) < page.matched;
    return page;
}

}  // namespace velkin::channels
