/*
 * Keeps the live exports by id, judging expiry by the time the caller passes. Only `admit`
 * enforces the limit and drops expired entries, so it must come before `add`; `find` merely hides
 * them.
 */
#include "core/service/HistoryExportSessions.h"

#include <utility>

namespace velkin::service {

Status HistoryExportSessions::admit(platform::WallTime now) {
    // Expiry is exclusive: an export started at second 0 is live at 899 and gone at 900.
    std::erase_if(sessions, [&](const auto& entry) { return !(entry.second.expires > now); });
    if (sessions.size() >= maximum) return APIError{429, "Too many history exports. Try again shortly."};
    return {};
}

void HistoryExportSessions::add(HistoryExportDescriptor descriptor, std::string principal,
                                platform::WallTime expires) {
    // Copied first, as the descriptor holding it is moved from below.
    auto id = descriptor.exportId;
    sessions.insert_or_assign(std::move(id), Session{std::move(descriptor), std::move(principal), expires});
}

const HistoryExportDescriptor* HistoryExportSessions::find(const std::string& exportId, const std::string& principal,
                                                           platform::WallTime now) const {
    auto found = sessions.find(exportId);
    if (found == sessions.end() || found->second.principal != principal || !(found->second.expires > now))
        return nullptr;
    // Points into the map, so a later `admit` may invalidate it.
    return &found->second.descriptor;
}

}  // namespace velkin::service
