#include "core/api/HostControl.h"

#include "core/platform/JSON.h"

namespace velkin::api {

namespace bj = boost::json;

bj::value HostControl::Status::toJSON() const {
    bj::object object;
    object["instanceId"] = instanceId;
    object["canStop"] = canStop;
    return object;
}

Result<HostControl::StopRequest> HostControl::StopRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto text = TRY(reader.string("instanceId"));
    auto uuid = platform::UUID::parse(text);
    if (!uuid) return platform::json::decodeError("instanceId", "is not a UUID");
    return StopRequest{*uuid};
}

}  // namespace velkin::api
