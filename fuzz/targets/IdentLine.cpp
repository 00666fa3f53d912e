// The one query line an IRC server sends the ident responder (RFC 1413), and the reply
// written to it.

#include "FuzzSupport.h"
#include "core/irc/IdentResponder.h"

#include <string>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::irc::IdentQuery;
    const auto line = velkin::fuzz::bytes(data, size);
    const auto parsed = IdentQuery::parse(line);
    if (std::holds_alternative<IdentQuery::Malformed>(parsed)) return 0;
    FUZZ_CHECK(line.size() <= IdentQuery::longestLine && line.ends_with("\r\n"));

    // A reply is one line: nothing of the query but its digits goes back.
    auto oneLine = [](const std::string& reply) {
        FUZZ_CHECK(reply.size() <= 512 && reply.ends_with("\r\n"));
        FUZZ_CHECK(reply.find_first_of(std::string_view("\r\n\0", 3)) == reply.size() - 2);
    };
    if (const auto* refusal = std::get_if<std::string>(&parsed)) {
        oneLine(*refusal);
        FUZZ_CHECK(refusal->ends_with(" : ERROR : INVALID-PORT\r\n"));
        return 0;
    }
    const auto& query = std::get<IdentQuery>(parsed);
    FUZZ_CHECK(query.localPort >= 1 && query.localPort <= 65535);
    FUZZ_CHECK(query.remotePort >= 1 && query.remotePort <= 65535);
    oneLine(query.response(std::nullopt));
    oneLine(query.response("velkin"));
    // The ports the reply names read back as the same query.
    const auto ports = std::to_string(query.localPort) + " , " + std::to_string(query.remotePort) + "\r\n";
    const auto again = IdentQuery::parse(ports);
    FUZZ_CHECK(std::holds_alternative<IdentQuery>(again));
    FUZZ_CHECK(std::get<IdentQuery>(again).localPort == query.localPort);
    FUZZ_CHECK(std::get<IdentQuery>(again).remotePort == query.remotePort);
    return 0;
}
