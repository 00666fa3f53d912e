#include "core/dcc/DCCReceiver.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/dcc/DCCFileQueue.h"
#include "core/platform/AsioLoop.h"

namespace velkin::dcc {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The receiver's own failures, in the sentence the transfer shows.
DownloadEnd receiverFailure(std::string sentence) { return std::unexpected(std::move(sentence)); }

// The file system's own failure: a storage error, which the inbox replaces by its sentence.
APIError receiverFileError(std::string_view action, int code) {
    return APIError{500, std::string(action) + ": " + std::strerror(code) + "."};
}

Status writeAll(int fd, const char* bytes, std::size_t length) {
    while (length > 0) {
        auto written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return receiverFileError("Cannot write the DCC download file", errno);
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
    return {};
}

}  // namespace

struct DCCReceiver::Connection {
    explicit Connection(platform::Loop& loop) : socket(platform::asioContext(loop)) {}
    tcp::socket socket;
    std::array<unsigned char, 4> acknowledgement{};
};

// Opened on the loop in `start`, then used only on the disk queue.
struct DCCReceiver::DiskFile {
    int fd = -1;
    ~DiskFile() {
        if (fd >= 0) ::close(fd);
    }
};

DCCReceiver::DCCReceiver(platform::Loop& loop, DCCOffer offer, std::filesystem::path path, Progress progress,
                         Finished finished)
    : loop(loop),
      offer(std::move(offer)),
      path(std::move(path)),
      progress(std::move(progress)),
      finished(std::move(finished)),
      file(std::make_shared<DiskFile>()),
      buffer(std::make_shared<std::vector<char>>(readBufferBytes)),
      connection(std::make_unique<Connection>(loop)),
      disk(std::make_unique<DCCFileQueue>("elvane.dcc.file")) {}

DCCReceiver::~DCCReceiver() {
    error_code ignored;
    connection->socket.close(ignored);
    // The queue's destructor runs the close still queued, so the file is never left open.
}

void DCCReceiver::start() {
    assert(loop.isOnLoop());
    // Replaces a file of that name, but never follows a link planted in its place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return finish(receiverFailure("Cannot create the DCC download file."));
    file->fd = fd;

    lifetime = loop.schedule(lifetimeLimit, [this] {
        finish(receiverFailure("The DCC download exceeded the one-hour time limit."));
    });
    const auto connectFailed = [] {
        return receiverFailure(
            "Could not connect to the DCC sender. Ask them to check their port and offer the file again.");
    };
    error_code error;
    auto address = asio::ip::make_address_v4(offer.address, error);
    if (error) return finish(connectFailed());
    connectDeadline = loop.schedule(connectTimeout, [this, connectFailed] { finish(connectFailed()); });
    tcp::endpoint endpoint(address, static_cast<unsigned short>(offer.port));
    connection->socket.async_connect(endpoint, [weak = weak_from_this(), connectFailed](const error_code& failure) {
        auto self = weak.lock();
        if (!self || self->isEnded) return;
        if (failure) return self->finish(connectFailed());
        self->connected();
    });
}

void DCCReceiver::connected() {
    connectDeadline.cancel();
    isConnected = true;
    armTimeout();
    // An empty file is the whole download: nothing to read, nothing to acknowledge.
    if (offer.size == 0) return finish({});
    readNext();
}

void DCCReceiver::armTimeout() {
    idle = loop.schedule(idleTimeout, [this] { finish(receiverFailure("The DCC sender stopped sending data.")); });
}

void DCCReceiver::readNext() {
    connection->socket.async_read_some(
        asio::buffer(*buffer), [weak = weak_from_this()](const error_code& error, std::size_t length) {
            auto self = weak.lock();
            if (!self || self->isEnded) return;
            if (error == asio::error::eof) return self->peerClosed();
            if (error) return self->finish(receiverFailure("The DCC connection failed."));
            self->chunkRead(length);
        });
}

void DCCReceiver::chunkRead(std::size_t length) {
    const auto remaining = offer.size - received;
    if (writing || static_cast<std::int64_t>(length) > remaining)
        return finish(receiverFailure("The DCC sender sent more data than the offered file size."));
    writing = true;
    // No read is outstanding until this chunk is acknowledged, so the buffer is the disk's
    // to read until then; no copy is needed.
    disk->post([file = file, bytes = buffer, length, weak = weak_from_this(), &loop = loop] {
        auto written = writeAll(file->fd, bytes->data(), length);
        loop.execute([weak, length, written] {
            if (auto self = weak.lock()) self->chunkWritten(length, written);
        });
    });
}

void DCCReceiver::chunkWritten(std::size_t length, Status written) {
    writing = false;
    if (isEnded) return;
    if (!written) return finish(written.error());
    received += static_cast<std::int64_t>(length);
    if (progress) progress(received);
    armTimeout();
    if (!connection->socket.is_open()) return finish(receiverFailure("The DCC connection closed."));
    const auto low = static_cast<std::uint32_t>(received);
    connection->acknowledgement = {static_cast<unsigned char>(low >> 24), static_cast<unsigned char>(low >> 16),
                                   static_cast<unsigned char>(low >> 8), static_cast<unsigned char>(low)};
    asio::async_write(connection->socket, asio::buffer(connection->acknowledgement),
                      [weak = weak_from_this()](const error_code& error, std::size_t) {
                          if (auto self = weak.lock()) self->acknowledged(!error);
                      });
}

void DCCReceiver::acknowledged(bool sent) {
    if (isEnded) return;
    // The whole file is on disk: success, whether or not the last acknowledgement went out,
    // and without waiting for the sender to close.
    if (received == offer.size) return finish({});
    if (!sent) return finish(receiverFailure("The DCC connection closed before the file finished."));
    readNext();
}

void DCCReceiver::peerClosed() {
    if (isEnded || writing) return;
    if (received == offer.size) return finish({});
    finish(receiverFailure("The DCC sender closed the connection before the file finished."));
}

void DCCReceiver::finish(Result<DownloadEnd> result) {
    if (isEnded) return;
    isEnded = true;
    idle.cancel();
    lifetime.cancel();
    connectDeadline.cancel();
    error_code ignored;
    if (connection->socket.is_open()) {
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
    }
    closeFile(std::move(result));
}

void DCCReceiver::closeFile(Result<DownloadEnd> result) {
    // Queued behind a write still running, so the file is complete before it is synced.
    disk->post([file = file, result = std::move(result), weak = weak_from_this(), &loop = loop]() mutable {
        const auto whole = [&] { return result && *result; };
        if (file->fd >= 0) {
            if (whole() && ::fsync(file->fd) != 0)
                result = receiverFileError("Cannot sync the DCC download file", errno);
            if (::close(file->fd) != 0 && whole())
                result = receiverFileError("Cannot close the DCC download file", errno);
            file->fd = -1;
        }
        loop.execute([weak, result = std::move(result)] {
            auto self = weak.lock();
            if (!self) return;
            // The callback may release this receiver; it is held by `self` until it returns.
            auto report = std::move(self->finished);
            if (report) report(result);
        });
    });
}

}  // namespace velkin::dcc
