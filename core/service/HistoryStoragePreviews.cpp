/*
 * Keeps preview sessions by id and decides when they go and who may use them. admit frees places
 * and checks the limit; hold inserts without checking it, so admit has to pass first.
 */
#include "core/service/HistoryStoragePreviews.h"

#include <utility>

namespace velkin::service {

Status HistoryStoragePreviews::admit(platform::WallTime now) {
    std::erase_if(sessions, [&](const auto& entry) {
        const auto& session = *entry.second;
        // A preview whose expiry equals now has expired. A finished clean-up no longer protects
        // its session.
        return !(session.preview.expires > now || session.counting || (session.started && !session.finished));
    });
    if (sessions.size() >= maximum) return APIError{429, "Too many history previews. Try again shortly."};
    return {};
}

void HistoryStoragePreviews::hold(std::shared_ptr<Session> session) {
    auto id = session->preview.previewId;
    sessions.insert_or_assign(std::move(id), std::move(session));
}

std::shared_ptr<HistoryStoragePreviews::Session> HistoryStoragePreviews::find(const std::string& previewId,
                                                                              const std::string& principal,
                                                                              platform::WallTime now) const {
    auto found = sessions.find(previewId);
    if (found == sessions.end()) return nullptr;
    const auto& session = *found->second;
    // A clean-up still running past its preview's expiry stays in the map but is not found here.
    if (session.counting || session.principal != principal || !(session.preview.expires > now)) return nullptr;
    return found->second;
}

}  // namespace velkin::service
