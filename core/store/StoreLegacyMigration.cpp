// Files of the two older layouts: layout 1 kept one network in `settings`, layout 2 an
// array of networks in `settings_v2`, and both named a conversation by the text
// "host|port|tls|#channel" instead of by a channel id. Bringing such a file to the current
// layout converts the configuration into the network list, gives every channel an id and
// moves its history (with the rows keyed by the same text) onto that id, and recreates
// networks and channels for history whose configuration is gone. It all happens in one
// transaction: a failure leaves the file at its old version, refused by the open.

#include <array>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/NetworkConfiguration.h"
#include "core/model/Validation.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// The one network of layout 1.
struct Configuration {
    std::string host;
    int port = 0;
    std::string nick;
    std::string channel;
    bool tls = false;
    bool enabled = false;

    static Result<Configuration> fromJSON(const bj::value& value);
    bool operator==(const Configuration&) const = default;
};

// One network of layout 2.
struct LegacyNetwork {
    struct Channel {
        std::string name;
        bool enabled = false;

        static Result<Channel> fromJSON(const bj::value& value);
    };

    std::string id;
    std::string host;
    int port = 0;
    std::string nick;
    bool tls = false;
    bool enabled = false;
    std::vector<Channel> channels;

    static Result<LegacyNetwork> fromJSON(const bj::value& value);
};

// The host and channel of a conversation of the older layouts, as its messages name it.
struct LegacyScopeParts {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string channel;
};

// Tables that an older file may already have and that key rows by conversation; each
// statement binds the new id at 1 and the old text at 2. The usage counts follow the
// messages by their trigger.
struct LegacyScopeTable {
    const char* name;
    const char* move;
};
constexpr std::array<LegacyScopeTable, 5> legacyScopeTables = {{
    {"read_positions", "UPDATE read_positions SET scope = ? WHERE scope = ?"},
    {"message_references", "UPDATE message_references SET scope = ? WHERE scope = ?"},
    {"message_reaction_ids", "UPDATE message_reaction_ids SET scope = ? WHERE scope = ?"},
    {"message_interaction_receipts", "UPDATE message_interaction_receipts SET scope = ? WHERE scope = ?"},
    {"message_code_rebuilds", "UPDATE message_code_rebuilds SET scope = ? WHERE scope = ?"},
}};

constexpr std::size_t legacyHostMaximum = 253;

Result<bj::value> legacyParse(const std::string& text) {
    auto value = json::parse(text);
    if (!value) return APIError{500, value.error().description, Recurrence::lasting};
    return value;
}

// An older record's port, refused when it is out of an int's range rather than cut.
Result<int> legacyPort(const bj::value& value) {
    auto port = TRY(json::asInt64(value, "port"));
    if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
        return json::decodeError("port", "is out of range");
    return static_cast<int>(port);
}

std::string legacyTLSWord(bool tls) { return tls ? "true" : "false"; }

// "host|port|tls": the server a legacy conversation belonged to.
std::string legacyEndpointKey(std::string_view host, int port, bool tls) {
    return platform::unicode::lowercase(host) + "|" + std::to_string(port) + "|" + legacyTLSWord(tls);
}

std::string legacyScopeText(std::string_view host, int port, bool tls, std::string_view channel) {
    return legacyEndpointKey(host, port, tls) + "|" + model::ircFold(channel, model::IRCCaseMapping::ascii);
}

std::string legacyNewId() { return platform::UUID::random().lowercase(); }

bool legacyHostAcceptable(std::string_view host) {
    if (host.empty() || host.size() > legacyHostMaximum || host.front() == '-' || host.back() == '-') return false;
    for (char c : host)
        if (!platform::ascii::isLetter(c) && !platform::ascii::isDigit(c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

// The port exactly as written: digits only, no sign, no leading zero, in range of an int.
std::optional<int> legacyPortPiece(std::string_view piece) {
    if (piece.empty() || (piece.size() > 1 && piece.front() == '0')) return std::nullopt;
    for (char c : piece)
        if (!platform::ascii::isDigit(c)) return std::nullopt;
    int port = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
    if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
    return port;
}

// The parts of a scope that an older version wrote for a channel, or none for any other
// text: such conversations are left as they are rather than guessed at.
std::optional<LegacyScopeParts> legacyScopeParts(std::string_view scope) {
    std::array<std::string_view, 4> pieces;
    std::string_view rest = scope;
    for (std::size_t i = 0; i < 3; ++i) {
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) return std::nullopt;
        pieces[i] = rest.substr(0, bar);
        rest.remove_prefix(bar + 1);
    }
    pieces[3] = rest;  // the channel takes any further "|"

    auto port = legacyPortPiece(pieces[1]);
    if (!port) return std::nullopt;
    if (pieces[2] != "true" && pieces[2] != "false") return std::nullopt;
    if (!legacyHostAcceptable(pieces[0]) || *port < 1 || *port > 65535) return std::nullopt;
    if (!model::Validation::channel(pieces[3])) return std::nullopt;

    LegacyScopeParts parts{std::string(pieces[0]), *port, pieces[2] == "true", std::string(pieces[3])};
    // Only a scope exactly as an older version wrote it: upper case in host or channel means
    // the text came from elsewhere.
    if (legacyScopeText(parts.host, parts.port, parts.tls, parts.channel) != scope) return std::nullopt;
    return parts;
}

bool legacyHasChannel(const model::NetworkConfiguration& network, std::string_view folded) {
    for (const auto& channel : network.channels)
        if (model::ircFold(channel.name, model::IRCCaseMapping::ascii) == folded) return true;
    return false;
}

// The server fields of a record of either older layout, in the order both read them.
json::Fields& legacyServerFields(json::Fields& fields, std::string& host, int& port, std::string& nick) {
    return fields.required("host", host).required("port", port, legacyPort).required("nick", nick);
}

Result<Configuration> Configuration::fromJSON(const bj::value& value) {
    Configuration record;
    json::Fields fields(value);
    legacyServerFields(fields, record.host, record.port, record.nick)
        .required("channel", record.channel)
        .required("tls", record.tls)
        .required("enabled", record.enabled);
    return fields.finish(std::move(record));
}

Result<LegacyNetwork::Channel> LegacyNetwork::Channel::fromJSON(const bj::value& value) {
    Channel channel;
    json::Fields fields(value);
    fields.required("name", channel.name).required("enabled", channel.enabled);
    return fields.finish(std::move(channel));
}

Result<LegacyNetwork> LegacyNetwork::fromJSON(const bj::value& value) {
    LegacyNetwork network;
    json::Fields fields(value);
    legacyServerFields(fields.required("id", network.id), network.host, network.port, network.nick)
        .required("tls", network.tls)
        .required("enabled", network.enabled)
        .required("channels", network.channels);
    return fields.finish(std::move(network));
}

}  // namespace

// The reading and moving of older records, apart from the store's interface: only the
// opening uses it, once per file.
class Store::LegacyMigration {
public:
    explicit LegacyMigration(Store& store) : store(store), db(store.db) {}

    Status checkLegacyConfiguration(std::int64_t version);
    Status migrateConfiguration(std::int64_t version);

private:
    // The layout-1 record (`settings` row 1), or none.
    Result<std::optional<Configuration>> configuration();
    // The layout-2 records (`settings_v2` row 1), or none.
    Result<std::vector<LegacyNetwork>> legacyNetworks();
    // The current network list made from the older configuration, with new channel ids.
    Result<std::vector<model::NetworkConfiguration>> legacyNetworkList(std::int64_t version);
    // Adds networks and channels for history whose configuration no longer exists.
    Status recoverHistoricalConversations(std::vector<model::NetworkConfiguration>& networks);
    // The own nickname last used on an endpoint ("host|port|tls"), or none.
    Result<std::optional<std::string>> historicalNickname(const std::string& endpoint);
    // Moves each channel's history, and the rows keyed by its conversation, from the
    // older text onto the channel id.
    Status moveLegacyHistory(const std::vector<model::NetworkConfiguration>& networks);

    Store& store;
    Database& db;
};

Status Store::checkLegacyConfiguration(std::int64_t version) {
    return LegacyMigration(*this).checkLegacyConfiguration(version);
}

Status Store::migrateConfiguration(std::int64_t version) {
    return LegacyMigration(*this).migrateConfiguration(version);
}

Result<std::optional<Configuration>> Store::LegacyMigration::configuration() {
    auto statement = TRY(db.prepareOnce("SELECT value FROM settings WHERE id = 1"));
    auto row = TRY(statement.step());
    if (!row) return std::optional<Configuration>();
    auto value = TRY(legacyParse(statement.columnText(0)));
    auto record = TRY(Configuration::fromJSON(value));
    return std::optional<Configuration>(std::move(record));
}

Result<std::vector<LegacyNetwork>> Store::LegacyMigration::legacyNetworks() {
    auto statement = TRY(db.prepareOnce("SELECT value FROM settings_v2 WHERE id = 1"));
    auto row = TRY(statement.step());
    if (!row) return std::vector<LegacyNetwork>{};
    auto value = TRY(legacyParse(statement.columnText(0)));
    const bj::array* array = value.if_array();
    if (!array) return json::decodeError("networks", "is not an array");
    std::vector<LegacyNetwork> networks;
    networks.reserve(array->size());
    for (const auto& element : *array) {
        auto network = TRY(LegacyNetwork::fromJSON(element));
        networks.push_back(std::move(network));
    }
    return networks;
}

Status Store::LegacyMigration::checkLegacyConfiguration(std::int64_t version) {
    const bool layout2 = version >= 2;
    auto present = TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                    layout2 ? "settings_v2" : "settings"));
    if (!present) return {};
    if (layout2) {
        TRY(legacyNetworks());
        return {};
    }
    TRY(configuration());
    return {};
}

Result<std::vector<model::NetworkConfiguration>> Store::LegacyMigration::legacyNetworkList(std::int64_t version) {
    std::vector<model::NetworkConfiguration> networks;
    if (version >= 2) {
        auto legacy = TRY(legacyNetworks());
        for (auto& old : legacy) {
            model::NetworkConfiguration network{.id = std::move(old.id),
                                                .host = std::move(old.host),
                                                .port = old.port,
                                                .nick = std::move(old.nick),
                                                .tls = old.tls,
                                                .enabled = old.enabled};
            for (auto& channel : old.channels)
                network.channels.push_back({legacyNewId(), std::move(channel.name), channel.enabled, std::nullopt});
            networks.push_back(std::move(network));
        }
        return networks;
    }
    auto record = TRY(configuration());
    if (record) {
        model::NetworkConfiguration network{.id = legacyNewId(),
                                            .host = record->host,
                                            .port = record->port,
                                            .nick = record->nick,
                                            .tls = record->tls,
                                            .enabled = record->enabled};
        network.channels.push_back({legacyNewId(), record->channel, true, std::nullopt});
        networks.push_back(std::move(network));
    }
    return networks;
}

Status Store::LegacyMigration::migrateConfiguration(std::int64_t version) {
    return inTransaction(db, [&]() -> Status {
        TRY(db.execute("CREATE TABLE IF NOT EXISTS settings_v2 (id INTEGER PRIMARY KEY CHECK (id = 1), "
                       "value TEXT NOT NULL)"));
        auto networks = TRY(legacyNetworkList(version));
        TRY(recoverHistoricalConversations(networks));
        TRY(moveLegacyHistory(networks));
        TRY(store.saveNetworks(networks));
        return db.execute("PRAGMA user_version = 3");
    });
}

Status Store::LegacyMigration::recoverHistoricalConversations(std::vector<model::NetworkConfiguration>& networks) {
    std::vector<std::string> scopes;
    {
        auto statement = TRY(db.prepareOnce("SELECT DISTINCT scope FROM messages ORDER BY scope"));
        while (true) {
            auto row = TRY(statement.step());
            if (!row) break;
            scopes.push_back(statement.columnText(0));
        }
    }
    for (const auto& scope : scopes) {
        auto parts = legacyScopeParts(scope);
        if (!parts) continue;
        const std::string key = legacyEndpointKey(parts->host, parts->port, parts->tls);
        const std::string folded = model::ircFold(parts->channel, model::IRCCaseMapping::ascii);

        std::optional<std::size_t> found;
        // Two networks may share a server; a channel configured on any of them is not
        // recovered again, or a disabled copy on the first would take the history of the
        // configured one.
        bool configured = false;
        for (std::size_t i = 0; i < networks.size(); ++i) {
            if (legacyEndpointKey(networks[i].host, networks[i].port, networks[i].tls) != key) continue;
            if (!found) found = i;
            if (legacyHasChannel(networks[i], folded)) configured = true;
        }
        if (configured) continue;
        if (!found) {
            auto nick = TRY(historicalNickname(key));
            networks.push_back(model::NetworkConfiguration{.id = legacyNewId(),
                                                           .host = platform::unicode::lowercase(parts->host),
                                                           .port = parts->port,
                                                           .nick = nick.value_or(""),
                                                           .tls = parts->tls,
                                                           .enabled = false});
            found = networks.size() - 1;
        }
        networks[*found].channels.push_back({legacyNewId(), parts->channel, false, std::nullopt});
    }
    return {};
}

Result<std::optional<std::string>> Store::LegacyMigration::historicalNickname(const std::string& endpoint) {
    const std::string prefix = endpoint + "|";
    auto statement = TRY(
        db.prepareOnce("SELECT sender FROM messages WHERE outgoing = 1 AND substr(scope, 1, ?) = ? ORDER BY id DESC"));
    // substr counts characters, not bytes.
    statement.bindAll(static_cast<std::int32_t>(platform::unicode::scalars(prefix).size()), prefix);
    while (true) {
        auto row = TRY(statement.step());
        if (!row) return std::optional<std::string>();
        std::string sender = statement.columnText(0);
        if (model::Validation::nickname(sender)) return std::optional<std::string>(std::move(sender));
    }
}

Status Store::LegacyMigration::moveLegacyHistory(const std::vector<model::NetworkConfiguration>& networks) {
    std::vector<const char*> moves = {"UPDATE messages SET scope = ? WHERE scope = ?"};
    for (const auto& table : legacyScopeTables) {
        if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table.name)))
            moves.push_back(table.move);
    }
    for (const auto& network : networks) {
        for (const auto& channel : network.channels) {
            const std::string scope = legacyScopeText(network.host, network.port, network.tls, channel.name);
            for (const char* sql : moves) {
                auto statement = TRY(db.prepare(sql));
                statement.bindAll(channel.id, scope);
                TRY(statement.run());
            }
        }
    }
    return {};
}

}  // namespace velkin::store
