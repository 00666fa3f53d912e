#include "core/model/IgnoreRule.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

std::string_view toString(IgnoreKind kind) {
    switch (kind) {
        case IgnoreKind::account: return "account";
        case IgnoreKind::hostmask: return "hostmask";
        case IgnoreKind::nickname: return "nickname";
    }
    return "nickname";
}

std::optional<IgnoreKind> ignoreKindFromString(std::string_view text) {
    if (text == "account") return IgnoreKind::account;
    if (text == "hostmask") return IgnoreKind::hostmask;
    if (text == "nickname") return IgnoreKind::nickname;
    return std::nullopt;
}

std::string_view toString(IgnoreAction action) {
    switch (action) {
        case IgnoreAction::hide: return "hide";
        case IgnoreAction::silence: return "silence";
    }
    return "hide";
}

std::optional<IgnoreAction> ignoreActionFromString(std::string_view text) {
    if (text == "hide") return IgnoreAction::hide;
    if (text == "silence") return IgnoreAction::silence;
    return std::nullopt;
}

boost::json::value IgnoreRule::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["kind"] = toString(kind);
    object["pattern"] = pattern;
    object["action"] = toString(action);
    return object;
}

Result<IgnoreRule> IgnoreRule::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto id = reader->string("id");
    if (!id) return id.error();
    auto kindText = reader->string("kind");
    if (!kindText) return kindText.error();
    auto kind = ignoreKindFromString(*kindText);
    if (!kind) return json::decodeError("kind", "is not one of \"account\", \"hostmask\" or \"nickname\"");
    auto pattern = reader->string("pattern");
    if (!pattern) return pattern.error();
    auto actionText = reader->string("action");
    if (!actionText) return actionText.error();
    auto action = ignoreActionFromString(*actionText);
    if (!action) return json::decodeError("action", "is not one of \"hide\" or \"silence\"");
    return IgnoreRule{std::move(*id), *kind, std::move(*pattern), *action};
}

}  // namespace velkin::model
