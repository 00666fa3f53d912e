#pragma once
// The bouncer's one DCC inbox: every offer and download as a record, the state file
// "downloads.json" and the received files beside it in the DCC directory.
//
// Offers arrive from the service's CTCP handler; devices list the transfers, answer an offer
// (accept, decline, cancel, remove) and fetch finished files in chunks. An accepted offer
// becomes a running `DCCReceiver`, at most two at once. Offers nobody answers expire after
// 30 minutes, records go after 7 days, and opening the inbox repairs what a restart cut short.
//
// Confined to the loop; the service owns it for the daemon's life. Files on disk are named
// after the transfer id, never after the offered name.
//
// Failures: the inbox's own refusals are answers (`DCCAnswer`), with the status and sentence
// a device is shown. A failure of the file system or of reading the state file is the
// Result's error around the answer: it says what broke, and each caller words it for the
// person who sees it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dcc/DCCOffer.h"
#include "core/dcc/DCCReceiver.h"
#include "core/dcc/DCCTransfer.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::dcc {

// Something the inbox will not do, with the status and sentence a device is shown.
struct DCCRefusal {
    APIError reason;
};

// What the inbox made of a request: its value, or its refusal.
template <class T>
using DCCAnswer = std::expected<T, DCCRefusal>;

// The refusal as an answer where a T was asked for.
template <class T = void>
DCCAnswer<T> refusal(APIError reason) {
    return DCCAnswer<T>(std::unexpect, DCCRefusal{std::move(reason)});
}

class DCCDownloads {
public:
    // Limits.
    static constexpr std::size_t maximumRecords = 100;
    static constexpr std::size_t maximumOffers = 32;
    static constexpr std::size_t maximumRunning = 2;
    static constexpr std::int64_t maximumStoredBytes = 2'147'483'648;
    static constexpr std::int64_t freeSpaceMargin = 67'108'864;
    static constexpr std::size_t maximumStateBytes = 262'144;
    static constexpr std::chrono::seconds offerLifetime{1'800};
    static constexpr std::chrono::seconds recordLifetime{604'800};
    static constexpr std::chrono::seconds pruneInterval{60};

    // The free bytes on the volume holding a directory; none when the platform cannot tell.
    using Capacity = std::function<Result<std::optional<std::int64_t>>(const std::filesystem::path& directory)>;
    static Result<std::optional<std::int64_t>> volumeCapacity(const std::filesystem::path& directory);

    // Opens the inbox on `directory` (none: a new temporary directory, deleted with the
    // inbox), repairs the records, cleans the inbox's leftovers out of the directory, prunes,
    // saves and starts the prune timer. Fails with "DCC download metadata is too large.",
    // "DCC download metadata is invalid." or a storage error.
    static Result<std::unique_ptr<DCCDownloads>> open(platform::Loop& loop,
                                                      const std::optional<std::filesystem::path>& directory,
                                                      bool allowLoopback, Capacity capacity = volumeCapacity);
    ~DCCDownloads();
    DCCDownloads(const DCCDownloads&) = delete;
    DCCDownloads& operator=(const DCCDownloads&) = delete;

    // An offer's DCC argument (the text after "DCC "): parsed, stored as "offered" and
    // returned. Refused with 400 by the offer's parser, or 429 when the inbox is full.
    Result<DCCAnswer<DCCTransfer>> receive(const std::string& networkId, const std::string& sender,
                                           std::string_view body);
    // Cancels the network's running downloads and forgets its transfers and their files.
    void removeNetwork(const std::string& networkId);
    // No prune and no accept from here on; running downloads end with "Download cancelled.".
    void shutdown();

    DCCTransferList list() const;
    // Applies one device action and gives the whole list after it.
    Result<DCCAnswer<DCCTransferList>> action(const DCCActionRequest& request);
    // A chunk of a complete transfer's file from `offset`.
    Result<DCCAnswer<DCCContent>> content(const std::string& transferId, std::int64_t offset) const;

    const std::filesystem::path& directory() const { return folder; }
    std::size_t runningDownloads() const { return receivers.size(); }

private:
    struct Record {
        DCCTransfer transfer;
        DCCOffer offer;
        platform::WallTime created;
    };

    DCCDownloads(platform::Loop& loop, std::filesystem::path directory, bool ephemeral, bool allowLoopback,
                 Capacity capacity);

    // Opening (DCCDownloadsFiles.cpp).
    Status load();
    void repair();
    void clean() const;
    // Saving: the whole list, atomically, 0600. A list the file already holds, as this inbox
    // last wrote and synced it, is not written again: the minute's prune saves even when
    // nothing changed, and its sync, on the loop, would wait behind whatever else the disk
    // is writing.
    Status persist() const;

    Status prune(platform::WallTime now);
    void scheduleExpiry();
    DCCAnswer<std::size_t> index(const std::string& transferId) const;

    // Actions (DCCDownloadsActions.cpp).
    Result<DCCAnswer<void>> accept(std::size_t position);
    Result<DCCAnswer<void>> decline(std::size_t position);
    Result<DCCAnswer<void>> cancel(std::size_t position);
    Result<DCCAnswer<void>> remove(std::size_t position);
    void progressed(const std::string& transferId, std::int64_t total);
    void finished(const std::string& transferId, Result<DownloadEnd> result);

    std::filesystem::path partPath(const std::string& transferId) const;
    std::filesystem::path binPath(const std::string& transferId) const;

    platform::Loop& loop;
    const std::filesystem::path folder;
    const bool ephemeral;
    // What the state file holds since this inbox's last save that succeeded.
    mutable std::optional<std::string> savedText;
    const bool allowLoopback;
    Capacity capacity;
    std::vector<Record> records;  // oldest first
    std::map<std::string, std::shared_ptr<DCCReceiver>> receivers;
    platform::TaskHandle expiry;
    bool stopped = false;
    // Held weakly by the receivers' callbacks, which do nothing once the inbox is gone.
    std::shared_ptr<DCCDownloads*> anchor;
};

}  // namespace velkin::dcc
