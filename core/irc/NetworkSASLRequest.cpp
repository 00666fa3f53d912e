#include "core/irc/NetworkSASLRequest.h"

#include "core/platform/JSON.h"

namespace velkin::irc {

namespace json = platform::json;

Result<NetworkSASLRequest> NetworkSASLRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    NetworkSASLRequest request;
    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    request.networkId = std::move(*networkId);
    if (!reader->raw().contains("sasl"))
        return APIError{400, "Specify SASL credentials or explicit null to disable authentication."};
    if (const auto* sasl = reader->find("sasl")) {
        auto credentials = model::SASLCredentials::fromJSON(*sasl);
        if (!credentials) return credentials.error();
        request.sasl = std::move(*credentials);
    }
    auto reconnect = reader->optionalBoolean("reconnect");
    if (!reconnect) return reconnect.error();
    request.reconnect = *reconnect;
    return request;
}

}  // namespace velkin::irc
