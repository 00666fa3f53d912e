#pragma once
// What the channel routes need of the service: joining and leaving, channel actions, topic
// previews, the saved order, access lists and the LIST directory. Implemented by
// `BouncerService`; a route holds it for the one request it answers.

#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/service/JSONReply.h"

namespace velkin::platform {
template <class T>
class Future;
}
namespace velkin::model {
struct ChannelManagementRequest;
}
namespace velkin::channels {
struct ChannelBanList;
struct ChannelBanQuery;
struct ChannelDirectoryPage;
struct ChannelDirectoryQuery;
struct ChannelDirectoryStartRequest;
struct ChannelPreview;
struct ChannelPreviewRequest;
struct JoinRequest;
}  // namespace velkin::channels

namespace velkin::service {

// Operations that answer with the whole state give it written (see `JSONReply`).
class ChannelRoutes {
public:
    virtual Result<JSONReply> joinReply(const channels::JoinRequest& request) = 0;
    virtual Result<JSONReply> leaveReply(const std::string& conversationId) = 0;
    virtual platform::Future<JSONReply> manageChannelReply(const model::ChannelManagementRequest& request) = 0;
    virtual Result<channels::ChannelPreview> previewChannelTopic(const channels::ChannelPreviewRequest& request) = 0;
    virtual Result<JSONReply> reorderChannelReply(const std::string& networkId, const std::string& channelId,
                                                  const std::optional<std::string>& beforeChannelId) = 0;
    virtual platform::Future<channels::ChannelBanList> channelBans(const channels::ChannelBanQuery& query) = 0;
    virtual Result<channels::ChannelDirectoryPage> startChannelDirectory(
        const channels::ChannelDirectoryStartRequest& request) = 0;
    virtual Result<channels::ChannelDirectoryPage> channelDirectory(const channels::ChannelDirectoryQuery& query) = 0;

protected:
    ~ChannelRoutes() = default;
};

}  // namespace velkin::service
