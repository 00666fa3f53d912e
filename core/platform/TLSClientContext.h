#pragma once
// The TLS client settings of the daemon's outbound connections: TLS 1.2 or later, the
// server's certificate verified against the system trust roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured, as OpenSSL's default paths are). Each connection sets its own
// server name and the host its certificate must match.
//
// OpenSSL and Asio stay out of this header; networking code reaches the context through
// platform/TLSClientContextImpl.h.

#include <memory>

#include "core/platform/APIError.h"

namespace velkin::platform {

class TLSClientContext {
public:
    // Loads the trust roots now, which reads the CA bundle from disk.
    static Result<std::shared_ptr<TLSClientContext>> make();
    // One context made on first use and kept for the process, for callers that would
    // otherwise build one per request and reload the CA bundle on the loop each time.
    static Result<std::shared_ptr<TLSClientContext>> shared();
    ~TLSClientContext();

    struct Impl;
    Impl& impl() { return *state; }

private:
    explicit TLSClientContext(std::unique_ptr<Impl> state);
    std::unique_ptr<Impl> state;
};

}  // namespace velkin::platform
