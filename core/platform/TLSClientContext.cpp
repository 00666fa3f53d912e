#include "core/platform/TLSClientContext.h"

#include <mutex>

#include <openssl/ssl.h>

#include "core/platform/TLSClientContextImpl.h"

namespace velkin::platform {

TLSClientContext::TLSClientContext(std::unique_ptr<Impl> state) : state(std::move(state)) {}
TLSClientContext::~TLSClientContext() = default;

Result<std::shared_ptr<TLSClientContext>> TLSClientContext::make() {
    auto impl = std::make_unique<Impl>();
    SSL_CTX* context = impl->context.native_handle();
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 || SSL_CTX_set_default_verify_paths(context) != 1)
        return APIError{500, "The system's TLS trust roots could not be loaded."};
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return std::shared_ptr<TLSClientContext>(new TLSClientContext(std::move(impl)));
}

Result<std::shared_ptr<TLSClientContext>> TLSClientContext::shared() {
    static std::mutex lock;
    static std::shared_ptr<TLSClientContext> cached;
    std::lock_guard guard(lock);
    if (!cached) {
        auto made = make();
        if (!made) return made.error();
        cached = std::move(*made);
    }
    return cached;
}

}  // namespace velkin::platform
