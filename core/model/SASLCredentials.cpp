/*
 * Turns a SASL account name and password to and from JSON, and into the payload pieces that
 * AUTHENTICATE sends.
 */
#include "core/model/SASLCredentials.h"

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;

namespace {
constexpr std::size_t authenticateChunk = 400;
}  // namespace

boost::json::value SASLCredentials::toJSON() const {
    return boost::json::object{{"username", username}, {"password", password}};
}

Result<SASLCredentials> SASLCredentials::fromJSON(const boost::json::value& value) {
    SASLCredentials credentials;
    json::Fields fields(value);
    fields.required("username", credentials.username).required("password", credentials.password);
    return fields.finish(std::move(credentials));
}

std::vector<std::string> SASLCredentials::plainChunks() const {
    std::string message;
    // Appended as a char, because the literal "\0" would count as an empty C string and add
    // nothing.
    message += '\0';
    message += username;
    message += '\0';
    message += password;
    const std::string encoded = platform::base64Encode(message);

    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < encoded.size(); at += authenticateChunk)
        chunks.push_back(encoded.substr(at, authenticateChunk));
    // With 298 bytes of name and password the message is 300 bytes and its Base64 400 characters:
    // one full chunk, then "+".
    if (encoded.size() % authenticateChunk == 0) chunks.emplace_back("+");
    return chunks;
}

}  // namespace velkin::model
