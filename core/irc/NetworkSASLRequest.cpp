/*
 * Reads the request that sets or clears a network's SASL credentials, handing back the first error
 * through TRY.
 */
#include "core/irc/NetworkSASLRequest.h"

#include "core/platform/JSON.h"

namespace velkin::irc {

namespace json = platform::json;

Result<NetworkSASLRequest> NetworkSASLRequest::fromJSON(const boost::json::value& value) {
    auto reader = TRY(json::Reader::of(value));
    NetworkSASLRequest request;
    auto networkId = TRY(reader.string("networkId"));
    request.networkId = std::move(networkId);
    // Presence is tested on the raw object, so a missing key is refused here while an explicit
    // null gets past.
    if (!reader.raw().contains("sasl"))
        return APIError{400, "Specify SASL credentials or explicit null to disable authentication."};
    if (const auto* sasl = reader.find("sasl")) {
        auto credentials = TRY(model::SASLCredentials::fromJSON(*sasl));
        request.sasl = std::move(credentials);
    }
    auto reconnect = TRY(reader.optionalBoolean("reconnect"));
    request.reconnect = reconnect;
    return request;
}

}  // namespace velkin::irc
