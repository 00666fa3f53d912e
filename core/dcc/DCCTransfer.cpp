/*
 * Turns the inbox's transfers, the list of them and chunks of a finished file into JSON, and reads
 * transfers and action requests back. Writing goes straight from the fields to the writer, and the
 * list lets each transfer write itself, so a transfer has the same shape inside a list as on its
 * own. Reading gathers the fields through `json::Fields` into a local object, which `finish` turns
 * into the result.
 */
#include "core/dcc/DCCTransfer.h"

#include <algorithm>
#include <array>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::dcc {

namespace {
namespace json = platform::json;
// Shared by the list and the file chunk, so both announce the same version; a transfer written on
// its own carries none.
constexpr std::int64_t dccAPIVersion = 2;
}  // namespace

bool DCCStatus::known(std::string_view status) {
    // A status constant missing from this array can still be written, but `DCCTransfer::fromJSON`
    // then refuses it on reading. The match is exact, so "Complete" is unknown.
    constexpr std::array words{offered, connecting, receiving, complete, failed, declined, cancelled, expired};
    return std::ranges::find(words, status) != words.end();
}

void DCCTransfer::write(json::Writer& out) const {
    out.beginObject();
    out.key("id");
    out.string(id);
    out.key("networkId");
    out.string(networkId);
    out.key("sender");
    out.string(sender);
    out.key("fileName");
    out.string(fileName);
    out.key("size");
    out.integer(size);
    out.key("received");
    out.integer(received);
    out.key("status");
    out.string(status);
    out.optional("error", error);
    out.key("createdAt");
    out.string(createdAt);
    out.endObject();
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

void DCCTransferList::write(json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(dccAPIVersion);
    out.key("transfers");
    out.beginArray();
    for (const auto& transfer : transfers) transfer.write(out);
    out.endArray();
    out.endObject();
}

Result<DCCActionRequest> DCCActionRequest::fromJSON(const boost::json::value& value) {
    DCCActionRequest request;
    json::Fields fields(value);
    fields.required("transferId", request.transferId).required("action", request.action);
    return fields.finish(std::move(request));
}

void DCCContent::write(json::Writer& out) const {
    out.beginObject();
    out.key("apiVersion");
    out.integer(dccAPIVersion);
    out.key("transferId");
    out.string(transferId);
    out.key("offset");
    out.integer(offset);
    out.key("data");
    // Raw bytes cannot stand in a JSON string. Base64 turns 3 bytes into 4 characters, so a full
    // chunk of 131,072 bytes grows to about 175,000.
    out.string(platform::base64Encode(data));
    out.key("nextOffset");
    out.integer(nextOffset);
    out.key("complete");
    out.boolean(complete);
    out.endObject();
}

}  // namespace velkin::dcc
