#pragma once
// The reply to one administrator request, read from the bytes the daemon sends.
//
// The bytes go through the HTTP response decoder, which bounds the head. Only a plain,
// unredirected, identity-encoded final reply without a protocol switch is accepted, its body
// at most `BouncerAdminClient::maximumReplyBytes` whether declared or not. The first outcome is the one kept, later bytes are ignored: a 2xx reply's
// body, or one APIError with a fixed sentence, or a failed request's status with the
// daemon's own sentence without control characters.

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/HTTPResponseDecoder.h"

namespace velkin::runtime {

class BouncerAdminReply {
public:
    BouncerAdminReply();
    BouncerAdminReply(const BouncerAdminReply&) = delete;
    BouncerAdminReply& operator=(const BouncerAdminReply&) = delete;

    bool finished() const { return outcome.has_value(); }
    // The outcome, once `finished()`.
    const Result<std::string>& result() const { return *outcome; }

    void feed(std::string_view bytes);
    // The daemon closed the connection: a body delimited by the end of the stream ends here.
    void peerClosed();
    // An outcome of the exchange around the reply (deadline, connection), unless one is in.
    void fail(APIError error);

private:
    void readHead(platform::HTTPResponseHead head);
    void readBody(std::string_view bytes);
    void readEnd();

    platform::HTTPResponseDecoder decoder;
    int status = 0;
    std::string body;
    std::optional<Result<std::string>> outcome;
};

}  // namespace velkin::runtime
