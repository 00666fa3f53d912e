/*
 * Builds the record a device sees of one configured network and writes it as JSON. The constructor
 * copies the settings out of the configuration and reduces sensitive ones to what may be shown: a
 * server password becomes a flag, connect commands a count, SASL its user name. Live fields such
 * as status, topics and invitations are left at their defaults here. Writing is one forward pass
 * in which the network hands the same writer to its channels, conversations and invitations, each
 * of which adds one complete value inside the array the network has opened.
 */
#include "core/service/NetworkState.h"

#include "core/model/NetworkConfiguration.h"
#include "core/platform/JSONWriter.h"

namespace velkin::service {

namespace json = platform::json;

namespace {

// Takes over only id, name and enabled. The rest keep their member defaults, so a new channel
// starts as left, with no error, topic, management or join failure.
ChannelState channelState(const model::ChannelConfiguration& channel) {
    ChannelState state;
    state.id = channel.id;
    state.name = channel.name;
    state.enabled = channel.enabled;
    return state;
}

}  // namespace

void ChannelState::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("name");
    out.string(name);
    out.key("enabled");
    out.boolean(enabled);
    out.key("status");
    out.string(wireName(status));
    out.key("error");
    out.stringOrNull(error);
    if (topic) {
        out.key("topic");
        topic->write(out);
    }
    if (management) {
        out.key("management");
        management->write(out);
    }
    if (joinFailure) {
        out.key("joinFailure");
        joinFailure->write(out);
    }
    out.endObject();
}

void DirectMessageState::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("nickname");
    out.string(nickname);
    out.key("error");
    out.stringOrNull(error);
    out.endObject();
}

// Absent settings are flattened where the device expects a value: no ident becomes an empty
// string, no real name becomes "IRC client", and missing word or rule lists become empty ones. An
// absent command list counts 0, just as an empty one does; three commands count 3.
NetworkState::NetworkState(const model::NetworkConfiguration& config)
    : id(config.id),
      host(config.host),
      port(config.port),
      nick(config.nick),
      ident(config.ident.value_or("")),
      realName(config.realName.value_or("IRC client")),
      displayName(config.displayName),
      hasServerPassword(config.serverPassword.has_value()),
      connectCommandCount(config.connectCommands ? std::int64_t(config.connectCommands->size()) : 0),
      highlightWords(config.highlightWords.value_or(std::vector<std::string>{})),
      tls(config.tls),
      enabled(config.enabled),
      ignoreRules(config.ignoreRules.value_or(std::vector<model::IgnoreRule>{})) {
    // Appending one entry per configured channel, in order, sets up the position-for-position
    // match; skipping or sorting here would break it.
    channels.reserve(config.channels.size());
    for (const auto& channel : config.channels) channels.push_back(channelState(channel));
    if (config.sasl) saslUsername = config.sasl->username;
    if (config.profile) profile = discovery::NetworkProfile::of(*config.profile);
}

// The key order is set by the sequence of calls here, not by the member order: `multiline` is the
// first member but the last key.
void NetworkState::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("statusConversationId");
    out.string(id);
    out.key("host");
    out.string(host);
    out.key("port");
    out.integer(port);
    out.key("nick");
    out.string(nick);
    out.key("ident");
    out.string(ident);
    out.key("realName");
    out.string(realName);
    if (displayName) {
        out.key("displayName");
        out.string(*displayName);
    }
    out.key("hasServerPassword");
    out.boolean(hasServerPassword);
    out.key("connectCommandCount");
    out.integer(connectCommandCount);
    out.key("highlightWords");
    out.beginArray();
    for (const auto& word : highlightWords) out.string(word);
    out.endArray();
    out.key("tls");
    out.boolean(tls);
    out.key("enabled");
    out.boolean(enabled);
    out.key("status");
    out.string(wireName(status));
    out.key("error");
    out.stringOrNull(error);
    out.key("channels");
    out.beginArray();
    for (const auto& channel : channels) channel.write(out);
    out.endArray();
    out.key("directMessages");
    out.beginArray();
    for (const auto& direct : directMessages) direct.write(out);
    out.endArray();
    out.key("saslUsername");
    out.stringOrNull(saslUsername);
    if (caseMapping) {
        out.key("caseMapping");
        out.string(*caseMapping);
    }
    if (profile) {
        out.key("profile");
        profile->write(out);
    }
    out.key("ignoreRules");
    out.beginArray();
    // Rules are written field by field here, with kind and action as the names `model::toString`
    // gives them.
    for (const auto& rule : ignoreRules) {
        out.beginObject();
        out.key("id");
        out.string(rule.id);
        out.key("kind");
        out.string(model::toString(rule.kind));
        out.key("pattern");
        out.string(rule.pattern);
        out.key("action");
        out.string(model::toString(rule.action));
        out.endObject();
    }
    out.endArray();
    out.key("channelInvitations");
    out.beginArray();
    for (const auto& invitation : channelInvitations) invitation.write(out);
    out.endArray();
    if (multiline) {
        out.key("multiline");
        multiline->write(out);
    }
    out.endObject();
}

}  // namespace velkin::service
