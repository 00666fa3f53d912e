/*
 * Turns the host status into JSON and a stop request's JSON into a checked UUID, so a stop request
 * read here carries a parsed id, not raw text.
 */
#include "core/api/HostControl.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::api {

namespace bj = boost::json;

void HostControl::Status::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("instanceId");
    out.string(instanceId);
    out.key("canStop");
    out.boolean(canStop);
    out.endObject();
}

Result<HostControl::StopRequest> HostControl::StopRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(platform::json::Reader::of(value));
    auto text = TRY(reader.string("instanceId"));
    auto uuid = platform::UUID::parse(text);
    // A missing key already failed in the reader; this error covers text that is present but does
    // not parse.
    if (!uuid) return platform::json::decodeError("instanceId", "is not a UUID");
    return StopRequest{*uuid};
}

}  // namespace velkin::api
