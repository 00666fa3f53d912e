#include "core/service/NetworkState.h"

#include "core/model/NetworkConfiguration.h"
#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

bj::value nullable(const std::optional<std::string>& text) {
    if (text) return bj::value(*text);
    return nullptr;
}

template <class Records>
bj::array arrayOf(const Records& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(record.toJSON());
    return array;
}

ChannelState channelState(const model::ChannelConfiguration& channel) {
    ChannelState state;
    state.id = channel.id;
    state.name = channel.name;
    state.enabled = channel.enabled;
    return state;
}

}  // namespace

bj::value ChannelState::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["name"] = name;
    object["enabled"] = enabled;
    object["status"] = status;
    object["error"] = nullable(error);
    if (topic) object["topic"] = topic->toJSON();
    if (management) object["management"] = management->toJSON();
    if (joinFailure) object["joinFailure"] = joinFailure->toJSON();
    return object;
}

bj::value DirectMessageState::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["nickname"] = nickname;
    object["error"] = nullable(error);
    return object;
}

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
    channels.reserve(config.channels.size());
    for (const auto& channel : config.channels) channels.push_back(channelState(channel));
    if (config.sasl) saslUsername = config.sasl->username;
    if (config.profile) profile = discovery::NetworkProfile::of(*config.profile);
}

bj::value NetworkState::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["statusConversationId"] = id;
    object["host"] = host;
    object["port"] = port;
    object["nick"] = nick;
    object["ident"] = ident;
    object["realName"] = realName;
    json::putOptional(object, "displayName", displayName);
    object["hasServerPassword"] = hasServerPassword;
    object["connectCommandCount"] = connectCommandCount;
    bj::array words;
    for (const auto& word : highlightWords) words.emplace_back(word);
    object["highlightWords"] = std::move(words);
    object["tls"] = tls;
    object["enabled"] = enabled;
    object["status"] = status;
    object["error"] = nullable(error);
    object["channels"] = arrayOf(channels);
    object["directMessages"] = arrayOf(directMessages);
    object["saslUsername"] = nullable(saslUsername);
    json::putOptional(object, "caseMapping", caseMapping);
    if (profile) object["profile"] = profile->toJSON();
    object["ignoreRules"] = arrayOf(ignoreRules);
    object["channelInvitations"] = arrayOf(channelInvitations);
    if (multiline) object["multiline"] = multiline->toJSON();
    return object;
}

}  // namespace velkin::service
