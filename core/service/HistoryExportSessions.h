#pragma once
// The live history exports: each one's snapshot descriptor, the principal that started it
// and when it expires. Only its starter reads an export, until it expires.
//
// One per service, on the service's loop, never persisted. At most `maximum` live at once:
// a start beyond that is refused until one expires, so the map stays bounded.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/service/HistoryExport.h"

namespace velkin::service {

class HistoryExportSessions {
public:
    // Drops the expired exports; refused (429) while `maximum` are still live.
    Status admit(platform::WallTime now);
    // When an export started now expires.
    static platform::WallTime expiry(platform::WallTime now) { return now + lifetime; }
    // Holds the export under its id until `expires`.
    void add(HistoryExportDescriptor descriptor, std::string principal, platform::WallTime expires);
    // The live export with this id that `principal` started; none otherwise.
    const HistoryExportDescriptor* find(const std::string& exportId, const std::string& principal,
                                        platform::WallTime now) const;

    static constexpr std::size_t maximum = 32;
    static constexpr platform::Duration lifetime = std::chrono::seconds(900);

private:
    struct Session {
        HistoryExportDescriptor descriptor;
        std::string principal;
        platform::WallTime expires;
    };
    std::map<std::string, Session> sessions;  // by export id
};

}  // namespace velkin::service
