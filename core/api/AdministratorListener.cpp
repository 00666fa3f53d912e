#include "core/api/AdministratorListener.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/api/HTTPConnection.h"
#include "core/platform/AsioListen.h"

namespace velkin::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class TCPByteStream final : public ByteStream {
public:
    explicit TCPByteStream(tcp::socket socket) : socket(std::move(socket)) {}

    void read(std::function<void(std::string_view)> done) override {
        socket.async_read_some(asio::buffer(buffer),
                               [this, done = std::move(done)](const boost::system::error_code& error, std::size_t count) {
                                   if (error || count == 0) return done({});
                                   done(std::string_view(buffer.data(), count));
                               });
    }

    void write(std::string bytes, std::function<void(bool)> done) override {
        pending = std::move(bytes);
        asio::async_write(socket, asio::buffer(pending),
                          [done = std::move(done)](const boost::system::error_code& error, std::size_t) {
                              done(!error);
                          });
    }

    void close() override {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    tcp::socket socket;
    // Not zeroed: only the bytes a read has filled are looked at, and every request has its
    // own connection.
    std::array<char, 16 * 1024> buffer;
    std::string pending;
};

APIError listenError(const std::string& address, std::uint16_t port, const boost::system::error_code& error) {
    return APIError{500, "The administrator API could not listen on " + address + " port " + std::to_string(port) +
                             ": " + error.message() + "."};
}

}  // namespace

struct AdministratorListener::State {
    State(platform::Loop& loop, HTTPHandler::Administrator administrator, Options options)
        : loop(loop), administrator(std::move(administrator)), options(options),
          // A failed accept (a client that gave up, no file descriptors left) concerns that
          // one connection; the listener goes on.
          listener(
              loop, [this](tcp::socket socket) { serve(std::move(socket)); },
              [](const boost::system::error_code&) { return true; }) {}

    // Scans the connections on every accept: there are at most `maximumConnections`.
    void serve(tcp::socket socket) {
        auto factory = [this](HTTPChannel& channel) {
            return std::make_unique<HTTPHandler>(loop, channel, administrator);
        };
        std::erase_if(connections, [](const std::weak_ptr<HTTPConnection>& weak) {
            auto connection = weak.lock();
            return !connection || connection->isClosed();
        });
        // The socket closes as it goes out of scope.
        if (connections.size() >= maximumConnections && !makeRoom()) return;
        connections.push_back(HTTPConnection::start(loop, std::make_unique<TCPByteStream>(std::move(socket)), factory,
                                                    HTTPConnection::Options{.headDeadline = options.headDeadline}));
    }

    // Closes the oldest connection no token has authorized; false when every one is authorized.
    bool makeRoom() {
        auto oldest = std::ranges::find_if(connections, [](const std::weak_ptr<HTTPConnection>& weak) {
            return !weak.lock()->authorized();
        });
        if (oldest == connections.end()) return false;
        auto connection = oldest->lock();
        connections.erase(oldest);
        connection->close();
        return true;
    }

    // The handlers answer for the service and the controller, which the daemon releases
    // right after the listener: no request may reach them once the listener has gone.
    void release() {
        close();
        for (auto& weak : std::exchange(connections, {}))
            if (auto connection = weak.lock()) connection->close();
    }

    void close() {
        if (!listener.isOpen()) return;
        listener.close();
        if (onClose) loop.execute(std::exchange(onClose, nullptr));
    }

    platform::Loop& loop;
    HTTPHandler::Administrator administrator;
    Options options;
    // Oldest first.
    std::vector<std::weak_ptr<HTTPConnection>> connections;
    std::function<void()> onClose;
    // Last, so closed first: its callbacks use the members above.
    platform::TCPListener listener;
};

Result<AdministratorListener> AdministratorListener::bind(platform::Loop& loop, const std::string& address,
                                                          std::uint16_t port, HTTPHandler::Administrator administrator,
                                                          Options options) {
    assert(loop.isOnLoop());
    auto state = std::make_shared<State>(loop, std::move(administrator), options);
    if (auto error = state->listener.listen(address, port, 128)) return listenError(address, port, error);
    return AdministratorListener(std::move(state));
}

AdministratorListener::AdministratorListener(std::shared_ptr<State> state) : state(std::move(state)) {}
AdministratorListener::AdministratorListener(AdministratorListener&&) noexcept = default;
AdministratorListener::~AdministratorListener() {
    if (state) state->release();
}

std::uint16_t AdministratorListener::port() const { return state->listener.port(); }
bool AdministratorListener::isOpen() const { return state && state->listener.isOpen(); }

void AdministratorListener::close() {
    assert(state->loop.isOnLoop());
    state->close();
}

void AdministratorListener::setOnClose(std::function<void()> hook) {
    assert(state->loop.isOnLoop());
    state->onClose = std::move(hook);
}

}  // namespace velkin::api
