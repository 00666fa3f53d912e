#include "core/irc/IRCRegistration.h"

#include "core/platform/Crypto.h"

namespace velkin::irc {

namespace {
constexpr std::size_t authenticateChunk = 400;
}

std::vector<std::string> IRCRegistration::plainChunks(const SASLCredentials& credentials) {
    std::string message;
    message += '\0';
    message += credentials.username;
    message += '\0';
    message += credentials.password;
    const std::string encoded = platform::base64Encode(message);

    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < encoded.size(); at += authenticateChunk)
        chunks.push_back(encoded.substr(at, authenticateChunk));
    if (encoded.size() % authenticateChunk == 0) chunks.emplace_back("+");
    return chunks;
}

}  // namespace velkin::irc
