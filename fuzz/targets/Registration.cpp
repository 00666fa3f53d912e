// Capability negotiation and SASL PLAIN as a server drives them. The input's first line
// holds the credentials ("account NUL password"; an empty line configures none), every
// further line is one server line.

#include "FuzzSupport.h"
#include "core/irc/IRCRegistration.h"
#include "core/platform/Crypto.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velkin;
    auto lines = fuzz::split(fuzz::bytes(data, size), '\n');
    if (lines.empty()) return 0;

    std::optional<model::SASLCredentials> credentials;
    if (!lines.front().empty()) {
        const auto cut = lines.front().find('\0');
        credentials = model::SASLCredentials{std::string(lines.front().substr(0, cut)),
                                             cut == std::string_view::npos ? std::string()
                                                                          : std::string(lines.front().substr(cut + 1))};
        // The AUTHENTICATE chunks join back into the PLAIN message.
        std::string joined;
        const auto chunks = credentials->plainChunks();
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            const bool last = i + 1 == chunks.size();
            FUZZ_CHECK(chunks[i].size() <= 400);
            FUZZ_CHECK(last || chunks[i].size() == 400);
            if (chunks[i] != "+") joined += chunks[i];
            else FUZZ_CHECK(last && i > 0 && chunks[i - 1].size() == 400);
        }
        FUZZ_CHECK(chunks.back().size() < 400);
        const auto decoded = platform::base64Decode(joined);
        FUZZ_CHECK(decoded.has_value());
        FUZZ_CHECK(*decoded == std::string(1, '\0') + credentials->username + '\0' + credentials->password);
    }

    irc::IRCRegistration registration(credentials);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto message = model::IRCMessage::parse(lines[i]);
        if (!message) continue;
        const auto answer = registration.receive(*message);
        if (!answer) {
            FUZZ_CHECK(answer.error().status == 401);
            FUZZ_CHECK(registration.phase() == irc::IRCRegistration::Phase::failed);
            continue;
        }
        // Every line written must read as one IRC line.
        for (const auto& written : *answer) FUZZ_CHECK(model::IRCMessage::parse(written).has_value());
    }
    if (registration.authenticated()) FUZZ_CHECK(credentials.has_value());
    return 0;
}
