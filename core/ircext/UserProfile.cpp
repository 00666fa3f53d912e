#include "core/ircext/UserProfile.h"

#include "core/platform/JSON.h"

namespace velkin::ircext {

boost::json::value UserProfile::toJSON() const {
    boost::json::object object;
    object["nickname"] = nickname;
    auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) object[key] = *value;
    };
    auto flag = [&](const char* key, const std::optional<bool>& value) {
        if (value) object[key] = *value;
    };
    text("account", account);
    flag("away", away);
    text("awayMessage", awayMessage);
    text("username", username);
    text("hostname", hostname);
    text("realname", realname);
    if (avatars) {
        boost::json::array list;
        for (const auto& avatar : *avatars) list.push_back(avatar.toJSON());
        object["avatars"] = std::move(list);
    }
    flag("bot", bot);
    flag("online", online);
    return object;
}

}  // namespace velkin::ircext
