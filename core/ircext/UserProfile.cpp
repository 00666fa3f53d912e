/*
 * Turns a profile into JSON and back, and counts how much it tells. Writing and reading use the
 * same keys, so a key changed on one side has to change on the other. Reading fills a local
 * profile and returns at the first field that fails, so a half-filled one never gets out.
 */
#include "core/ircext/UserProfile.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Unicode.h"

namespace velkin::ircext {

int UserProfile::informationCount() const {
    int count = 0;
    // A text of nothing but whitespace adds nothing: account "ann" with a realname of two spaces
    // gives 1.
    for (const auto* text : {&account, &awayMessage, &username, &hostname, &realname})
        if (*text && !platform::unicode::trimWhitespace(**text).empty()) ++count;
    // Being known is what counts, so a known `false` adds one as well.
    if (away) ++count;
    if (avatars && !avatars->empty()) ++count;
    return count;
}

void UserProfile::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("nickname");
    out.string(nickname);
    out.optional("account", account);
    out.optional("away", away);
    out.optional("awayMessage", awayMessage);
    out.optional("username", username);
    out.optional("hostname", hostname);
    out.optional("realname", realname);
    // A known but empty list is written as an empty array, while an unknown one leaves the key
    // out.
    if (avatars) {
        out.key("avatars");
        out.beginArray();
        for (const auto& avatar : *avatars) avatar.write(out);
        out.endArray();
    }
    out.optional("bot", bot);
    out.optional("online", online);
    out.endObject();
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
    // An empty array still gives a present list, which keeps "none" apart from "unknown" on the
    // way back.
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
