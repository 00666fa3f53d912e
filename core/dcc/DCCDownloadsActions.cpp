// What a device does with a transfer (accept, decline, cancel, remove) and how a running
// download's progress and result reach its record.

#include <cassert>
#include <cstdio>

#include <fcntl.h>

#include "core/dcc/DCCDownloads.h"
#include "core/dcc/DCCReceiver.h"

namespace velkin::dcc {

namespace {

DownloadEnd downloadCancelled() { return std::unexpected(std::string("Download cancelled.")); }

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool holdsDiskSpace(std::string_view status) {
    return status == DCCStatus::complete || status == DCCStatus::connecting || status == DCCStatus::receiving;
}

}  // namespace

Result<DCCAnswer<DCCTransferList>> DCCDownloads::action(const DCCActionRequest& request) {
    assert(loop.isOnLoop());
    TRY(prune(loop.wallNow()));
    auto position = index(request.transferId);
    if (!position) return refusal<DCCTransferList>(std::move(position.error().reason));

    // A failed save or free-space question leaves the records as the device last saw them.
    auto before = records;
    const auto unknown = [] { return Result<DCCAnswer<void>>(refusal({400, "Unknown DCC download action."})); };
    auto applied = request.action == "accept"    ? accept(*position)
                   : request.action == "decline" ? decline(*position)
                   : request.action == "cancel"  ? cancel(*position)
                   : request.action == "remove"  ? remove(*position)
                                                 : unknown();
    if (!applied) {
        records = std::move(before);
        return applied.error();
    }
    if (!*applied) return refusal<DCCTransferList>(std::move(applied->error().reason));
    return list();
}

Result<DCCAnswer<void>> DCCDownloads::accept(std::size_t position) {
    auto& record = records[position];
    const auto& status = record.transfer.status;
    if (status == DCCStatus::connecting || status == DCCStatus::receiving || status == DCCStatus::complete) return {};
    if (stopped || status != DCCStatus::offered)
        return refusal({409, "This offer is no longer available. Ask the sender to offer it again."});
    if (receivers.size() >= maximumRunning)
        return refusal({409, "Two downloads are already running. Wait for one to finish."});
    // Sizes read back from the state file are not checked again: a sum past the integer's
    // range is past the quota as well.
    std::int64_t stored = record.offer.size;
    bool beyondRange = false;
    for (const auto& other : records)
        if (holdsDiskSpace(other.transfer.status))
            beyondRange |= __builtin_add_overflow(stored, other.transfer.size, &stored);
    if (beyondRange || stored > maximumStoredBytes)
        return refusal({409, "DCC storage is full. Save and remove old downloads first."});
    auto free = TRY(capacity(folder));
    if (free && *free < record.offer.size + freeSpaceMargin)
        return refusal({409, "There is not enough free space on the bouncer for this download."});

    record.transfer.status = DCCStatus::connecting;
    TRY(persist());

    const auto id = record.transfer.id;
    std::weak_ptr<DCCDownloads*> weak = anchor;
    auto receiver = std::make_shared<DCCReceiver>(
        loop, record.offer, partPath(id),
        [weak, id](std::int64_t total) {
            if (auto inbox = weak.lock()) (*inbox)->progressed(id, total);
        },
        [weak, id](Result<DownloadEnd> result) {
            if (auto inbox = weak.lock()) (*inbox)->finished(id, std::move(result));
        });
    receivers[id] = receiver;
    // From here on every failure reaches the transfer through the result, not this reply.
    receiver->start();
    return {};
}

Result<DCCAnswer<void>> DCCDownloads::decline(std::size_t position) {
    auto& transfer = records[position].transfer;
    if (transfer.status == DCCStatus::declined) return {};
    if (transfer.status != DCCStatus::offered) return refusal({409, "Only an unanswered offer can be declined."});
    transfer.status = DCCStatus::declined;
    TRY(persist());
    return {};
}

Result<DCCAnswer<void>> DCCDownloads::cancel(std::size_t position) {
    auto& transfer = records[position].transfer;
    if (transfer.status == DCCStatus::cancelled) return {};
    auto running = receivers.find(transfer.id);
    if (running == receivers.end()) return refusal({409, "This download is not running."});
    transfer.status = DCCStatus::cancelled;
    TRY(persist());
    // Its result arrives later and only deletes the ".part" file.
    running->second->finish(downloadCancelled());
    return {};
}

Result<DCCAnswer<void>> DCCDownloads::remove(std::size_t position) {
    const auto id = records[position].transfer.id;
    if (receivers.contains(id)) return refusal({409, "Cancel the download before removing it."});
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(position));
    TRY(persist());
    removeQuietly(binPath(id));
    return {};
}

void DCCDownloads::progressed(const std::string& transferId, std::int64_t total) {
    auto position = index(transferId);
    if (!position) return;
    auto& transfer = records[*position].transfer;
    // A cancelled transfer keeps its status while its receiver winds down. Saved with the
    // next change or prune.
    if (transfer.status != DCCStatus::connecting && transfer.status != DCCStatus::receiving) return;
    transfer.status = DCCStatus::receiving;
    transfer.received = total;
}

void DCCDownloads::finished(const std::string& transferId, Result<DownloadEnd> result) {
    if (auto running = receivers.find(transferId); running != receivers.end()) {
        // The receiver is the caller of this completion: it goes on a later turn.
        loop.execute([receiver = std::move(running->second)] {});
        receivers.erase(running);
    }
    auto position = index(transferId);
    if (!position || records[*position].transfer.status == DCCStatus::cancelled) {
        removeQuietly(partPath(transferId));
        return;
    }
    auto& transfer = records[*position].transfer;
    if (result && *result) {
        // Never overwrites: a ".bin" of that name that appeared meanwhile fails the download.
        if (::renameat2(AT_FDCWD, partPath(transferId).c_str(), AT_FDCWD, binPath(transferId).c_str(),
                        RENAME_NOREPLACE) != 0) {
            result = APIError{500, "Cannot keep the downloaded file."};
        } else {
            transfer.status = DCCStatus::complete;
            transfer.received = transfer.size;
            auto saved = persist();
            if (saved) return;
            result = saved.error();
        }
    }
    transfer.status = DCCStatus::failed;
    // What broke on the bouncer's disk is not for the transfer to show.
    transfer.error = result ? result->error() : "The DCC download failed. Ask the sender to offer it again.";
    removeQuietly(partPath(transferId));
    removeQuietly(binPath(transferId));
    (void)persist();
}

}  // namespace velkin::dcc
