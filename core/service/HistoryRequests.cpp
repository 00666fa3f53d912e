#include "core/service/HistoryRequests.h"

#include "core/platform/JSON.h"
#include "core/service/BouncerState.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

Result<ReadRequest> ReadRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    auto conversationId = TRY(reader.string("conversationId"));
    auto through = TRY(reader.int64("throughMessageId"));
    return ReadRequest{std::move(conversationId), through};
}

bj::value historyPageJSON(const store::HistoryPage& page) {
    bj::object object;
    object["apiVersion"] = page.apiVersion;
    object["conversationId"] = page.conversationId;
    bj::array messages;
    for (const auto& message : page.messages) messages.push_back(message.toJSON());
    object["messages"] = std::move(messages);
    object["hasMoreBefore"] = page.hasMoreBefore;
    object["hasMoreAfter"] = page.hasMoreAfter;
    object["readState"] = readStateJSON(page.readState);
    return object;
}

}  // namespace velkin::service
