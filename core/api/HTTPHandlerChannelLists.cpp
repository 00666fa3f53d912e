// The routes that read a channel's access lists and browse the network's channel directory.

#include <memory>
#include <vector>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/channels/ChannelBans.h"
#include "core/channels/ChannelDirectory.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

namespace {

std::vector<channels::ChannelQueryItem> channelQueryItems(const std::vector<QueryItem>& items) {
    std::vector<channels::ChannelQueryItem> converted;
    converted.reserve(items.size());
    for (const auto& item : items) converted.push_back({item.name, item.value});
    return converted;
}

}  // namespace

Status HTTPHandler::channelBans(const RequestURL& url) {
    auto query = TRY(channels::ChannelBanQuery::parse(channelQueryItems(url.queryItems)));
    auto bouncer = TRY(bouncerService());
    // Like a channel action, the list is asked for even if the client goes away; the reply
    // authorizes the caller again before anything is written.
    respondLaterText(
        bouncer->channelBans(query).then([](const channels::ChannelBanList& list) { return writtenReply(list); }));
    return {};
}

Status HTTPHandler::startChannelDirectory(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Channel directory start does not accept query parameters."};
    auto body = TRY(bodyJSON());
    auto request = TRY(channels::ChannelDirectoryStartRequest::fromJSON(body));
    if (!request) return invalidBody();
    auto bouncer = TRY(bouncerService());
    auto page = TRY(bouncer->startChannelDirectory(*request));
    return respondText(writtenReply(page));
}

Status HTTPHandler::channelDirectory(const RequestURL& url) {
    auto query = TRY(channels::ChannelDirectoryQuery::parse(head->target.size(), channelQueryItems(url.queryItems)));
    auto bouncer = TRY(bouncerService());
    auto page = TRY(bouncer->channelDirectory(query));
    return respondText(writtenReply(page));
}

}  // namespace velkin::api
