#include "core/service/NetworkRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

Result<NetworkConnectRequest> NetworkConnectRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    NetworkConnectRequest request{std::move(*networkId), {}, {}, {}};
    for (auto [key, field] : {std::pair{"nick", &request.nick}, {"realName", &request.realName},
                              {"ident", &request.ident}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return request;
}

Result<NetworkIDRequest> NetworkIDRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    return NetworkIDRequest{std::move(*networkId)};
}

}  // namespace velkin::service
