#pragma once
// What the administrator API may ask of the running daemon: its identity and a stop.
//
// The API owns this interface and the runtime implements it, so the API never depends on
// the runtime that builds it. Every operation runs on the daemon's loop.

#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::api {

class HostControl {
public:
    // The reply of GET "/v2/host".
    struct Status {
        std::string instanceId;  // lower case
        bool canStop = false;

        // {"instanceId", "canStop"}
        void write(platform::json::Writer& out) const;
    };

    // The body of POST "/v2/host/stop": the instance the caller believes it is stopping.
    struct StopRequest {
        platform::UUID instanceId;

        // Fails when `instanceId` is missing or is not a UUID (either letter case).
        static Result<StopRequest> fromJSON(const boost::json::value& value);
    };

    virtual ~HostControl() = default;

    virtual Status status() const = 0;
    // Whether a stop may go ahead; changes nothing.
    virtual velkin::Status validateStop(const StopRequest& request) const = 0;
    // Called once the reply to an allowed stop has been flushed.
    virtual void shutdown() = 0;
};

}  // namespace velkin::api
