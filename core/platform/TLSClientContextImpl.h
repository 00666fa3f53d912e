#pragma once
// The Asio side of the TLS client context, for networking .cpp files only.

#include <boost/asio/ssl/context.hpp>

#include "core/platform/TLSClientContext.h"

namespace velkin::platform {

struct TLSClientContext::Impl {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

}  // namespace velkin::platform
