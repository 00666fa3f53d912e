#pragma once
// The one administrator request of an administration command.
//
// It talks only to a literal loopback address, opens one connection per request, bounds
// the whole exchange by one deadline (and the connect by 3 seconds), and accepts only a
// plain, unredirected, identity-encoded reply of at most 131,072 bytes. Every failure is
// one APIError with a fixed sentence, or the daemon's own sentence without control
// characters. It blocks the calling thread; its network work runs on a private Asio
// context on that thread, which is gone when the call returns.

#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/APIError.h"

namespace velkin::runtime {

struct BouncerAdminClient {
    static constexpr std::size_t maximumReplyBytes = 131'072;

    std::string host;   // "127.0.0.1" or "::1"
    int port = 47668;
    std::string token;  // the token file's Base64 text

    // The body of a 2xx reply (possibly empty); the caller decodes it.
    Result<std::string> request(const std::string& path, const std::string& method,
                                const std::optional<std::string>& body, std::int64_t timeoutSeconds) const;
};

}  // namespace velkin::runtime
