/*
 * Builds the identity of a line from two sources: `of` picks raw values out of a parsed line's
 * tags, first parameter and routing nickname, and `validated` takes five loose values. Both send
 * them through the same small checks, so a value is judged alike whichever way it comes in. A
 * check hands back its input unchanged or nothing; it does not trim, shorten or repair. No state
 * is kept between calls.
 */
#include "core/model/IRCMessageReference.h"

#include "core/model/IRCMessage.h"
#include "core/model/MessageInteractions.h"
#include "core/model/Validation.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

namespace unicode = platform::unicode;

constexpr std::size_t maximumIDBytes = 1024;
constexpr std::size_t maximumAccountBytes = 128;
constexpr std::size_t maximumWireTargetBytes = 200;

std::optional<std::string> validWireTarget(const std::optional<std::string>& target) {
    if (target && MessageInteractions::identityPart(*target, maximumWireTargetBytes)) return target;
    return std::nullopt;
}

std::optional<std::string> validRoutingNickname(const std::optional<std::string>& nickname) {
    if (nickname && Validation::nickname(*nickname)) return nickname;
    return std::nullopt;
}

// Keeps a missing tag apart from one present with an empty value: the first gives nothing, the
// second an empty string. The choice between the two reply tags in `of` depends on that
// difference.
std::optional<std::string> tag(const IRCMessage& message, std::string_view key) {
    auto it = message.tags.find(key);
    if (it == message.tags.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool IRCMessageReference::isValidID(std::string_view id) {
    if (id.empty() || id.size() > maximumIDBytes) return false;
    return !unicode::containsControl(id);
}

std::optional<std::string> IRCMessageReference::validID(const std::optional<std::string>& id) {
    if (id && isValidID(*id)) return id;
    return std::nullopt;
}

bool IRCMessageReference::isValidAccount(std::string_view account) {
    if (account.empty() || account == "*" || account.size() > maximumAccountBytes) return false;
    // Walks decoded scalars, not bytes, since white space outside ASCII takes several bytes in
    // UTF-8.
    for (char32_t c : unicode::scalars(account))
        if (unicode::isWhitespaceOrLineBreak(c) || unicode::isLineBreak(c) || unicode::isControl(c)) return false;
    return true;
}

std::optional<std::string> IRCMessageReference::validAccount(const std::optional<std::string>& account) {
    if (account && isValidAccount(*account)) return account;
    return std::nullopt;
}

IRCMessageReference IRCMessageReference::of(const IRCMessage& message, AccountTag accountTag) {
    IRCMessageReference reference;
    reference.serverId = validID(tag(message, "msgid"));
    // A present but unusable "+reply" does not fall back to the draft name.
    auto reply = tag(message, "+reply");
    reference.replyServerId = validID(reply ? reply : tag(message, "+draft/reply"));
    if (accountTag == AccountTag::enabled) reference.serverAccount = validAccount(tag(message, "account"));
    // A line may have no parameters, and `front` on an empty list is undefined, so the target then
    // stays absent.
    if (!message.parameters.empty()) reference.wireTarget = validWireTarget(message.parameters.front());
    reference.routingNickname = validRoutingNickname(message.routingNickname);
    return reference;
}

IRCMessageReference IRCMessageReference::validated(const std::optional<std::string>& serverId,
                                                   const std::optional<std::string>& replyServerId,
                                                   const std::optional<std::string>& serverAccount,
                                                   const std::optional<std::string>& wireTarget,
                                                   const std::optional<std::string>& routingNickname) {
    // Filled by position, so the order must follow the field declarations. All five have the same
    // type: two swapped entries would still compile and quietly mix up ids, account and target.
    return {validID(serverId), validID(replyServerId), validAccount(serverAccount), validWireTarget(wireTarget),
            validRoutingNickname(routingNickname)};
}

}  // namespace velkin::model
