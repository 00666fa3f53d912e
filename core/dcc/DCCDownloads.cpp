/*
 * Keeps the inbox's list of DCC offers and downloads: opens it, takes in offers, ages records out,
 * serves finished files in chunks and tears everything down. `records` is the shared state,
 * written to disk through `persist`, and `receivers` tells which transfers still have a download
 * attached. An offer enters through `receive`, and `prune` later expires it or drops its record.
 * `content` reads only transfers marked complete. Work runs on the loop, which stands in for
 * locking.
 */
#include "core/dcc/DCCDownloads.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "core/dcc/DCCReceiver.h"
#include "core/platform/Crypto.h"
#include "core/platform/Time.h"

namespace velkin::dcc {

namespace {

// Generic over the list because `Record` is private to the class and cannot be named in a free
// function.
std::size_t countOffered(const auto& records) {
    return static_cast<std::size_t>(
        std::ranges::count_if(records, [](const auto& record) { return record.transfer.status == DCCStatus::offered; }));
}

APIError contentReadError(const std::filesystem::path& path, int code) {
    return APIError{500, "Cannot read " + path.string() + ": " + std::strerror(code) + "."};
}

}  // namespace

Result<std::unique_ptr<DCCDownloads>> DCCDownloads::open(platform::Loop& loop,
                                                         const std::optional<std::filesystem::path>& directory,
                                                         bool allowLoopback, Capacity capacity) {
    assert(loop.isOnLoop());
    const bool ephemeral = !directory;
    auto folder = directory ? *directory
                            : std::filesystem::temp_directory_path() /
                                  ("elvane-dcc-" + platform::UUID::random().uppercase());
    // The constructor is private, so `make_unique` cannot reach it. From here an early return
    // destroys the inbox, which also deletes a temporary directory.
    std::unique_ptr<DCCDownloads> inbox(
        new DCCDownloads(loop, std::move(folder), ephemeral, allowLoopback, std::move(capacity)));
    TRY(inbox->load());
    inbox->repair();
    inbox->clean();
    // Pruning always saves: the repaired records, or a first empty state file, reach the disk now.
    TRY(inbox->prune(loop.wallNow()));
    // The timer captures the raw pointer, which stays valid when the `unique_ptr` is handed to the
    // caller.
    inbox->scheduleExpiry();
    return inbox;
}

DCCDownloads::DCCDownloads(platform::Loop& loop, std::filesystem::path directory, bool ephemeral, bool allowLoopback,
                           Capacity capacity)
    : loop(loop),
      folder(std::move(directory)),
      ephemeral(ephemeral),
      allowLoopback(allowLoopback),
      capacity(std::move(capacity)),
      anchor(std::make_shared<DCCDownloads*>(this)) {}

DCCDownloads::~DCCDownloads() {
    // Goes first, so a receiver's callback that fires during teardown can no longer lock the
    // anchor and enter a half-destroyed inbox.
    anchor.reset();
    // The repeating task holds `this` and must not outlive it.
    expiry.cancel();
    // A receiver's file is closed by its own queue before it goes; a ".part" left behind is
    // repaired at the next start.
    receivers.clear();
    if (ephemeral) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

// Both ages count from the offer's arrival, not from the end of a download. An unanswered offer
// expires at 1,800 seconds and stays listed as expired; the record itself goes at 604,800 seconds.
Status DCCDownloads::prune(platform::WallTime now) {
    for (auto& record : records) {
        if (record.transfer.status == DCCStatus::offered && now - record.created >= offerLifetime) {
            record.transfer.status = DCCStatus::expired;
            record.transfer.error = "This offer expired. Ask the sender to offer the file again.";
        }
    }
    std::erase_if(records, [&](const Record& record) {
        // A record with a receiver stays whatever its age, since the download's result still has
        // to find it.
        if (now - record.created < recordLifetime || receivers.contains(record.transfer.id)) return false;
        std::error_code ignored;
        std::filesystem::remove(binPath(record.transfer.id), ignored);
        return true;
    });
    return persist();
}

void DCCDownloads::scheduleExpiry() {
    if (stopped) return;
    expiry = loop.scheduleRepeating(pruneInterval, pruneInterval, [this] {
        // A failed save is retried by the next change or the next run.
        (void)prune(loop.wallNow());
    });
}

Result<DCCAnswer<DCCTransfer>> DCCDownloads::receive(const std::string& networkId, const std::string& sender,
                                                     std::string_view body) {
    assert(loop.isOnLoop());
    auto parsed = DCCOffer::parse(body, allowLoopback);
    if (!parsed) return refusal<DCCTransfer>(std::move(parsed.error()));
    auto& offer = *parsed;
    // Pruning before the limits are checked keeps expired offers from taking up the room a new one
    // needs.
    TRY(prune(loop.wallNow()));
    // Two limits apply: 100 records of any status and 32 unanswered offers, so a 33rd open offer
    // is refused even when few records exist.
    if (records.size() >= maximumRecords || countOffered(records) >= maximumOffers)
        return refusal<DCCTransfer>(
            {429, "The DCC inbox is full. Remove old downloads before accepting more offers."});

    const auto created = loop.wallNow();
    DCCTransfer transfer{
        .id = platform::UUID::random().lowercase(),
        .networkId = networkId,
        .sender = sender,
        .fileName = offer.fileName,
        .size = offer.size,
        .received = 0,
        .status = std::string(DCCStatus::offered),
        .error = std::nullopt,
        .createdAt = platform::formatISO8601Seconds(created),
    };
    // The offer is moved only now, after its name and size were copied into the transfer; the
    // transfer is copied because it is also the answer.
    records.push_back(Record{transfer, std::move(offer), created});
    if (auto saved = persist(); !saved) {
        // The new record is still the last one, so dropping it restores the list to what it was
        // before the failed save.
        records.pop_back();
        return saved.error();
    }
    return transfer;
}

// Works in two passes because erasing inside the first would invalidate the loop over `records`.
// The entries in `receivers` are left for `finished` to erase.
void DCCDownloads::removeNetwork(const std::string& networkId) {
    assert(loop.isOnLoop());
    for (const auto& record : records) {
        if (record.transfer.networkId != networkId) continue;
        // Its completion finds no record and only deletes the ".part" file.
        if (auto running = receivers.find(record.transfer.id); running != receivers.end())
            running->second->finish(DownloadEnd(std::unexpect, "Download cancelled."));
        std::error_code ignored;
        std::filesystem::remove(binPath(record.transfer.id), ignored);
    }
    std::erase_if(records, [&](const Record& record) { return record.transfer.networkId == networkId; });
    (void)persist();
}

void DCCDownloads::shutdown() {
    assert(loop.isOnLoop());
    // Set before the receivers are told to end, so `accept` starts no new download while they wind
    // down.
    stopped = true;
    expiry.cancel();
    // `finished` erases from this same map, so the loop relies on `finish` returning before the
    // completion runs.
    for (auto& [id, receiver] : receivers) receiver->finish(DownloadEnd(std::unexpect, "Download cancelled."));
}

DCCTransferList DCCDownloads::list() const {
    assert(loop.isOnLoop());
    DCCTransferList list;
    list.transfers.reserve(records.size());
    // Records are stored oldest first; walking backwards lists the newest first.
    for (auto record = records.rbegin(); record != records.rend(); ++record) list.transfers.push_back(record->transfer);
    return list;
}

// The position holds only until `records` next loses an entry, so look it up after pruning, not
// before.
DCCAnswer<std::size_t> DCCDownloads::index(const std::string& transferId) const {
    auto found = std::ranges::find(records, transferId, [](const Record& record) -> const std::string& { return record.transfer.id; });
    if (found == records.end()) return refusal<std::size_t>({404, "This DCC download is no longer available."});
    return static_cast<std::size_t>(found - records.begin());
}

// Each answer carries the offset to ask for next and whether the end is reached. For a 10-byte
// file read from offset 4, a full read returns 6 bytes, next offset 10 and the end flag set.
Result<DCCAnswer<DCCContent>> DCCDownloads::content(const std::string& transferId, std::int64_t offset) const {
    assert(loop.isOnLoop());
    auto position = index(transferId);
    if (!position) return refusal<DCCContent>(std::move(position.error().reason));
    const auto& transfer = records[*position].transfer;
    if (transfer.status != DCCStatus::complete) return refusal<DCCContent>({409, "This download has not finished."});
    // An offset equal to the size is allowed and yields an empty last chunk, which is also how an
    // empty file is read.
    if (offset < 0 || offset > transfer.size) return refusal<DCCContent>({400, "Invalid DCC download offset."});

    const auto path = binPath(transfer.id);
    // `O_NOFOLLOW` makes the open fail if the file's name has become a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return contentReadError(path, errno);
    std::string data(static_cast<std::size_t>(std::min(DCCContent::maximumBytes, transfer.size - offset)), '\0');
    ssize_t got = 0;
    do {
        got = data.empty() ? 0 : ::pread(fd, data.data(), data.size(), offset);
    } while (got < 0 && errno == EINTR);
    // Saved before `close`, which may overwrite `errno`.
    const int readError = errno;
    ::close(fd);
    if (got < 0) return contentReadError(path, readError);
    // A short read is no error: the chunk shrinks to what arrived and the next offset continues
    // from there.
    data.resize(static_cast<std::size_t>(got));
    // No bytes before the recorded size means the file is shorter than its record. An empty chunk
    // here would send the reader back to the same offset without end.
    if (data.empty() && offset != transfer.size)
        return refusal<DCCContent>({409, "The downloaded file is incomplete."});
    const auto next = offset + static_cast<std::int64_t>(data.size());
    return DCCContent{transferId, offset, std::move(data), next, next == transfer.size};
}

}  // namespace velkin::dcc
