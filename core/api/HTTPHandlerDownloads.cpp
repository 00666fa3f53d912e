// The DCC download routes: the inbox's list, an action on one transfer, and a chunk of a
// finished file.

#include <charconv>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/dcc/DCCDownloads.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

namespace {

// The inbox's refusal as it is; a failure of its storage is not for the client to read: it
// gets the general error.
template <class T>
Result<T> downloadsReply(Result<dcc::DCCAnswer<T>> answer) {
    if (!answer) return APIError::internal();
    if (!*answer) return std::move(answer->error().reason);
    return std::move(**answer);
}

std::optional<std::int64_t> downloadOffset(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

Status HTTPHandler::dccList(const RequestURL&) {
    auto bouncer = TRY(bouncerService());
    return respondText(writtenReply(bouncer->dccDownloads().list()));
}

Status HTTPHandler::dccContent(const RequestURL& url) {
    const APIError invalidQuery{400, "Specify a download UUID and byte offset."};
    const auto& items = url.queryItems;
    if (items.size() != 2) return invalidQuery;
    const QueryItem* transferId = nullptr;
    const QueryItem* offsetItem = nullptr;
    for (const auto& item : items) {
        if (item.name == "transferId" && !transferId) transferId = &item;
        else if (item.name == "offset" && !offsetItem) offsetItem = &item;
    }
    if (!transferId || !offsetItem || !transferId->value || !offsetItem->value) return invalidQuery;
    auto offset = downloadOffset(*offsetItem->value);
    if (!offset) return invalidQuery;
    auto bouncer = TRY(bouncerService());
    auto chunk = TRY(downloadsReply(bouncer->dccDownloads().content(*transferId->value, *offset)));
    return respondText(writtenReply(chunk));
}

Status HTTPHandler::dccAction(const RequestURL&) {
    auto request = TRY(decodeBody<dcc::DCCActionRequest>());
    auto bouncer = TRY(bouncerService());
    auto list = TRY(downloadsReply(bouncer->dccDownloads().action(request)));
    return respondText(writtenReply(list));
}

}  // namespace velkin::api
