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
    DCCTransfer transfer;
    json::Fields fields(value);
    fields.required("id", transfer.id)
        .required("networkId", transfer.networkId)
        .required("sender", transfer.sender)
        .required("fileName", transfer.fileName)
        .required("status", transfer.status)
        .required("createdAt", transfer.createdAt)
        .required("size", transfer.size)
        .required("received", transfer.received)
        .optional("error", transfer.error)
        .check([&] {
            if (DCCStatus::known(transfer.status)) return Status();
            return Status(json::decodeError("status", "is not a transfer status"));
        });
    return fields.finish(std::move(transfer));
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
    DCCActionRequest request;
    json::Fields fields(value);
    fields.required("transferId", request.transferId).required("action", request.action);
    return fields.finish(std::move(request));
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
