// The reply to an administrator request as the command reads it from the daemon's
// connection: the head through the HTTP response decoder, a body delimited by length, chunks
// or the end of the stream, and the judgement that keeps a 2xx body within the command's
// limit and turns everything else into one error. The bytes are fed in pieces of a size the
// first byte picks, as the connection may cut them, and the connection then closes: the
// outcome must not depend on the cuts.

#include "FuzzSupport.h"
#include "core/runtime/BouncerAdminClient.h"
#include "core/runtime/BouncerAdminReply.h"
#include "core/runtime/BouncerCLI.h"

#include <string>

namespace {

using velkin::runtime::BouncerAdminClient;
using velkin::runtime::BouncerAdminReply;

struct Outcome {
    bool succeeded = false;
    std::string body;  // the body, or the error's sentence
    int status = 0;    // the error's status

    bool operator==(const Outcome&) const = default;
};

Outcome read(std::string_view input, std::size_t piece) {
    BouncerAdminReply reply;
    while (!input.empty()) {
        const auto count = std::min(piece, input.size());
        reply.feed(input.substr(0, count));
        input.remove_prefix(count);
    }
    reply.peerClosed();
    FUZZ_CHECK(reply.finished());
    const auto& result = reply.result();
    if (result) {
        FUZZ_CHECK(result->size() <= BouncerAdminClient::maximumReplyBytes);
        return {true, *result, 0};
    }
    const auto& error = result.error();
    // A fixed sentence of the command's, or the failed request's own status with the
    // daemon's sentence, which reaches the terminal without a control character.
    FUZZ_CHECK(error.status == 502 || (error.status >= 400 && error.status <= 999));
    FUZZ_CHECK(velkin::runtime::BouncerCLI::terminalText(error.description) == error.description);
    return {false, error.description, error.status};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = velkin::fuzz::bytes(data, size);
    const std::size_t piece = velkin::fuzz::takeByte(input) % 16 + 1;
    FUZZ_CHECK(read(input, input.size() + 1) == read(input, piece));
    return 0;
}
