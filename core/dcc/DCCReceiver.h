#pragma once
// One running DCC SEND download: connects out to the sender of an offer, writes each chunk
// to the transfer's ".part" file, answers it with the protocol's 32-bit acknowledgement and
// reports one result when the download ends.
//
// At most one chunk is in flight: the next read is asked for only after the previous chunk
// is on disk and acknowledged, so memory stays at one 64 KiB buffer however fast the sender
// is, and a slow disk slows the sender down. The file work runs on the receiver's own serial
// queue; everything else runs on the loop. The receiver knows nothing of records: the inbox
// turns its progress and its result into the transfer's state.
//
// Held by a shared_ptr (connection handlers hold it weakly). `finished` is called exactly
// once, on the loop, after the file is closed; the file is never moved or deleted here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/dcc/DCCOffer.h"
#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::dcc {

class DCCFileQueue;

// How a download ended: with the whole file, or short of it with the sentence its transfer
// shows. A failure to write the file is the Result's error around it instead.
using DownloadEnd = std::expected<void, std::string>;

class DCCReceiver : public std::enable_shared_from_this<DCCReceiver> {
public:
    using Progress = std::function<void(std::int64_t received)>;
    using Finished = std::function<void(Result<DownloadEnd> result)>;

    static constexpr std::chrono::seconds connectTimeout{15};
    static constexpr std::chrono::seconds idleTimeout{60};
    static constexpr std::chrono::seconds lifetimeLimit{3'600};
    static constexpr std::size_t readBufferBytes = 65'536;

    DCCReceiver(platform::Loop& loop, DCCOffer offer, std::filesystem::path path, Progress progress,
                Finished finished);
    ~DCCReceiver();
    DCCReceiver(const DCCReceiver&) = delete;
    DCCReceiver& operator=(const DCCReceiver&) = delete;

    // Creates the file, starts the one-hour limit and connects. Never fails directly: every
    // failure ends in `finish`.
    void start();
    // Ends the download with a result; only the first call counts.
    void finish(Result<DownloadEnd> result);

    bool ended() const { return isEnded; }
    std::int64_t receivedBytes() const { return received; }
    bool connectedToSender() const { return isConnected; }

private:
    struct Connection;
    struct DiskFile;

    void connected();
    void armTimeout();
    void readNext();
    void chunkRead(std::size_t length);
    void chunkWritten(std::size_t length, Status written);
    void acknowledged(bool sent);
    void peerClosed();
    void closeFile(Result<DownloadEnd> result);

    platform::Loop& loop;
    const DCCOffer offer;
    const std::filesystem::path path;
    Progress progress;
    Finished finished;
    std::shared_ptr<DiskFile> file;
    std::shared_ptr<std::vector<char>> buffer;
    std::unique_ptr<Connection> connection;
    std::unique_ptr<DCCFileQueue> disk;
    platform::TaskHandle idle;
    platform::TaskHandle lifetime;
    platform::TaskHandle connectDeadline;
    std::int64_t received = 0;
    bool isEnded = false;
    bool writing = false;
    bool isConnected = false;
};

}  // namespace velkin::dcc
