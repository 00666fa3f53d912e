#include "core/ircext/UserProfile.h"

#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

int UserProfile::informationCount() const {
    int count = 0;
    for (const auto* text : {&account, &awayMessage, &username, &hostname, &realname})
        if (*text && !platform::unicode::trimWhitespace(**text).empty()) ++count;
    if (away) ++count;
    if (avatars && !avatars->empty()) ++count;
    return count;
}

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

Result<UserProfile> UserProfile::fromJSON(const boost::json::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    UserProfile profile;
    auto nickname = TRY(reader.string("nickname"));
    profile.nickname = std::move(nickname);
    for (auto [key, field] : {std::pair{"account", &profile.account}, std::pair{"awayMessage", &profile.awayMessage},
                              std::pair{"username", &profile.username}, std::pair{"hostname", &profile.hostname},
                              std::pair{"realname", &profile.realname}}) {
        auto text = TRY(reader.optionalString(key));
        *field = std::move(text);
    }
    for (auto [key, field] : {std::pair{"away", &profile.away}, std::pair{"bot", &profile.bot},
                              std::pair{"online", &profile.online}}) {
        auto flag = TRY(reader.optionalBoolean(key));
        *field = flag;
    }
    auto avatars = TRY(reader.optionalArray("avatars"));
    if (avatars) {
        std::vector<AvatarReference> list;
        for (const auto& element : *avatars) {
            auto avatar = TRY(AvatarReference::fromJSON(element));
            list.push_back(std::move(avatar));
        }
        profile.avatars = std::move(list);
    }
    return profile;
}

}  // namespace velkin::ircext
