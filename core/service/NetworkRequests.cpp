/*
 * Reads device bodies into request structs; the first field that cannot be read ends the parse
 * with its error, so no half-filled request is returned.
 */
#include "core/service/NetworkRequests.h"

#include "core/platform/JSON.h"

namespace velkin::service {

namespace json = platform::json;
namespace bj = boost::json;

Result<NetworkConnectRequest> NetworkConnectRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    NetworkConnectRequest request{std::move(networkId), {}, {}, {}};
    // Each key is paired with a pointer to its field, so the copied pair still writes into
    // `request`.
    for (auto [key, field] : {std::pair{"nick", &request.nick}, {"realName", &request.realName},
                              {"ident", &request.ident}}) {
        auto text = TRY(reader.optionalString(key));
        *field = std::move(text);
    }
    return request;
}

Result<NetworkIDRequest> NetworkIDRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto networkId = TRY(reader.string("networkId"));
    return NetworkIDRequest{std::move(networkId)};
}

}  // namespace velkin::service
