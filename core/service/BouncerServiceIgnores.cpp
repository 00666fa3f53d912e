// A network's ignore rules as devices edit them, and the one question the incoming roads
// ask of them.

#include <algorithm>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/Typing.h"

namespace velkin::service {

namespace {

// A saved list may hold ids in upper case, while request ids arrive lower-cased: the rule
// is the same UUID in either case.
bool hasID(const model::IgnoreRule& rule, std::string_view lowercaseID) {
    return platform::ascii::equalsIgnoringCase(rule.id, lowercaseID);
}

}  // namespace

// Matches under the network's own case mapping, so the same nickname may match differently on two
// networks. The result is empty when no action applies.
std::optional<model::IgnoreAction> BouncerService::ignoreAction(const Network& network,
                                                                const model::IRCUserIdentity& identity) const {
    return model::IgnoreRule::actionFor(identity, network.config.ignoreRules, network.mapping);
}

// Common entry of the three edits below. An id that deletionID refuses fails before any lookup;
// the returned pointer is borrowed and never null.
Result<BouncerService::Network*> BouncerService::ignoreNetwork(const std::string& networkId) const {
    checkLoop();
    auto id = TRY(deletionID(networkId));
    Network* network = findNetwork(id);
    if (!network) return unknownNetwork();
    return network;
}

// Adds a rule, or changes the action of the saved rule with the same kind and pattern. That way a
// repeated request leaves one rule with its old id instead of two that could contradict each
// other.
Result<BouncerState> BouncerService::addIgnoreRule(const IgnoreRuleRequest& request) {
    auto network = TRY(ignoreNetwork(request.networkId));
    auto pattern = TRY(model::IgnoreRule::normalizedPattern(request.pattern, request.kind));
    // The edit works on a copy, so a failure further down leaves the network's rules as they were.
    // A network without a saved list starts from an empty one.
    auto rules = network->config.ignoreRules.value_or(std::vector<model::IgnoreRule>{});
    auto same = std::ranges::find_if(rules, [&](const model::IgnoreRule& rule) {
        // Saved patterns are folded for the comparison, since they may differ in case from the
        // normalized one. The ASCII mapping is fixed here, so equality does not depend on the
        // server's mapping.
        return rule.kind == request.kind && model::ircFold(rule.pattern, model::IRCCaseMapping::ascii) == pattern;
    });
    if (same != rules.end()) {
        same->action = request.action;
    } else {
        // The limit applies to new rules alone: a full list still accepts a changed action for a
        // pattern it already holds.
        if (rules.size() >= model::IgnoreRule::maximumRules)
            return APIError{409, "This network already has 128 ignore rules. Remove one before adding another."};
        rules.push_back({platform::UUID::random().lowercase(), request.kind, std::move(pattern), request.action});
    }
    TRY(saveIgnoreRules(std::move(rules), *network));
    return state();
}

// Unlike a removal, a change needs its rule to exist: an id that is no longer saved is a conflict,
// not a success.
Result<BouncerState> BouncerService::setIgnoreAction(const IgnoreActionRequest& request) {
    auto network = TRY(ignoreNetwork(request.networkId));
    auto ruleId = TRY(deletionID(request.ruleId));
    auto rules = network->config.ignoreRules.value_or(std::vector<model::IgnoreRule>{});
    auto rule = std::ranges::find_if(rules, [&](const model::IgnoreRule& saved) { return hasID(saved, ruleId); });
    if (rule == rules.end()) return APIError{409, "This ignore rule is no longer saved on this network."};
    rule->action = request.action;
    TRY(saveIgnoreRules(std::move(rules), *network));
    return state();
}

// Removing a rule that no network holds succeeds: the list is unchanged, saveIgnoreRules returns
// early and the device gets the current state. A repeated removal is therefore harmless.
Result<BouncerState> BouncerService::removeIgnoreRule(const IgnoreRemoveRequest& request) {
    auto network = TRY(ignoreNetwork(request.networkId));
    auto ruleId = TRY(deletionID(request.ruleId));
    auto rules = network->config.ignoreRules.value_or(std::vector<model::IgnoreRule>{});
    // Only a rule this network does not hold can be another network's; an id saved on two
    // networks must stay removable from each.
    if (std::erase_if(rules, [&](const model::IgnoreRule& rule) { return hasID(rule, ruleId); }) == 0)
        for (const auto& other : networks) {
            if (other.get() == network || !other->config.ignoreRules) continue;
            if (std::ranges::any_of(*other->config.ignoreRules,
                                    [&](const model::IgnoreRule& rule) { return hasID(rule, ruleId); }))
                return APIError{409, "This ignore rule belongs to another network."};
        }
    TRY(saveIgnoreRules(std::move(rules), *network));
    return state();
}

// Common end of the three edits. The configuration is saved first; if that fails, neither the
// shown state nor typing nor the journal hears of the new rules.
Status BouncerService::saveIgnoreRules(std::vector<model::IgnoreRule> rules, Network& network) {
    // An absent list and an empty one count as equal, so an edit without effect writes nothing and
    // wakes no device.
    if (rules == network.config.ignoreRules.value_or(std::vector<model::IgnoreRule>{})) return {};
    auto config = network.config;
    // Copied, not moved: the same rules are needed for the shown state once the save has
    // succeeded.
    config.ignoreRules = rules;
    TRY(save(std::move(config), network));
    network.state.ignoreRules = std::move(rules);
    typing->ignoreRulesChanged(network);
    journal->metadataChanged();
    return {};
}

}  // namespace velkin::service
