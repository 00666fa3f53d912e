#pragma once
// What devices see of the DCC inbox: one transfer, the list of all of them, the action a
// device asks for and one chunk of a finished file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::dcc {

// Status words of a transfer.
namespace DCCStatus {
inline constexpr std::string_view offered = "offered";
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view receiving = "receiving";
inline constexpr std::string_view complete = "complete";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view declined = "declined";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view expired = "expired";
bool known(std::string_view status);
}  // namespace DCCStatus

struct DCCTransfer {
    std::string id;  // a lower-case UUID made when the offer arrives
    std::string networkId;
    std::string sender;
    std::string fileName;
    std::int64_t size = 0;
    std::int64_t received = 0;  // bytes on disk; equal to `size` once complete
    std::string status;
    std::optional<std::string> error;  // once set, never cleared
    std::string createdAt;             // whole seconds, UTC, trailing "Z"

    // Every key but "error" is required when read back; an unknown status does not read.
    // The inbox's state file and the replies both hold what `write` writes.
    void write(platform::json::Writer& out) const;
    static Result<DCCTransfer> fromJSON(const boost::json::value& value);

    bool operator==(const DCCTransfer&) const = default;
};

// Every transfer of the inbox, newest first.
struct DCCTransferList {
    std::vector<DCCTransfer> transfers;

    // {"apiVersion": 2, "transfers"}
    void write(platform::json::Writer& out) const;
};

struct DCCActionRequest {
    std::string transferId;
    std::string action;  // "accept", "decline", "cancel" or "remove"

    static Result<DCCActionRequest> fromJSON(const boost::json::value& value);
};

// At most `maximumBytes` of a complete transfer's file, from `offset`.
struct DCCContent {
    static constexpr std::int64_t maximumBytes = 131'072;

    std::string transferId;
    std::int64_t offset = 0;
    std::string data;  // the raw bytes; written in Base64
    std::int64_t nextOffset = 0;
    bool complete = false;

    // {"apiVersion": 2, "transferId", "offset", "data", "nextOffset", "complete"}
    void write(platform::json::Writer& out) const;
};

}  // namespace velkin::dcc
