#include "core/dcc/DCCTransfer.h"

#include <algorithm>
#include <array>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::dcc {

namespace {
namespace json = platform::json;
constexpr std::int64_t dccAPIVersion = 2;
}  // namespace

bool DCCStatus::known(std::string_view status) {
    constexpr std::array words{offered, connecting, receiving, complete, failed, declined, cancelled, expired};
    return std::ranges::find(words, status) != words.end();
}

boost::json::value DCCTransfer::toJSON() const {
    boost::json::object object;
    object["id"] = id;
    object["networkId"] = networkId;
    object["sender"] = sender;
    object["fileName"] = fileName;
    object["size"] = size;
    object["received"] = received;
    object["status"] = status;
    json::putOptional(object, "error", error);
    object["createdAt"] = createdAt;
    return object;
}

Result<DCCTransfer> DCCTransfer::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    DCCTransfer transfer;
    for (auto [key, field] : {std::pair{"id", &transfer.id}, std::pair{"networkId", &transfer.networkId},
                              std::pair{"sender", &transfer.sender}, std::pair{"fileName", &transfer.fileName},
                              std::pair{"status", &transfer.status}, std::pair{"createdAt", &transfer.createdAt}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"size", &transfer.size}, std::pair{"received", &transfer.received}}) {
        auto number = reader->int64(key);
        if (!number) return number.error();
        *field = *number;
    }
    auto error = reader->optionalString("error");
    if (!error) return error.error();
    transfer.error = std::move(*error);
    if (!DCCStatus::known(transfer.status)) return json::decodeError("status", "is not a transfer status");
    return transfer;
}

boost::json::value DCCTransferList::toJSON() const {
    boost::json::object object;
    object["apiVersion"] = dccAPIVersion;
    boost::json::array array;
    for (const auto& transfer : transfers) array.push_back(transfer.toJSON());
    object["transfers"] = std::move(array);
    return object;
}

Result<DCCActionRequest> DCCActionRequest::fromJSON(const boost::json::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto transferId = reader->string("transferId");
    if (!transferId) return transferId.error();
    auto action = reader->string("action");
    if (!action) return action.error();
    return DCCActionRequest{std::move(*transferId), std::move(*action)};
}

boost::json::value DCCContent::toJSON() const {
    boost::json::object object;
    object["apiVersion"] = dccAPIVersion;
    object["transferId"] = transferId;
    object["offset"] = offset;
    object["data"] = platform::base64Encode(data);
    object["nextOffset"] = nextOffset;
    object["complete"] = complete;
    return object;
}

}  // namespace velkin::dcc
