/*
 * Converts SASL credentials to and from JSON. Reading stops at the first error and returns it, so
 * a bad username is reported before the password is even looked at.
 */
#include "core/irc/SASLCredentials.h"

#include "core/platform/JSON.h"

namespace velkin::irc {

namespace json = platform::json;

boost::json::value SASLCredentials::toJSON() const {
    return boost::json::object{{"username", username}, {"password", password}};
}

Result<SASLCredentials> SASLCredentials::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto username = reader->string("username");
    if (!username) return username.error();
    auto password = reader->string("password");
    if (!password) return password.error();
    return SASLCredentials{std::move(*username), std::move(*password)};
}

}  // namespace velkin::irc
