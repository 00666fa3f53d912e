#include "core/api/AdministratorListener.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <cassert>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/api/ConnectionAdmission.h"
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
    return APIError{500,
                    "The administrator API could not listen on " + address + " port " + std::to_string(port) + ": " +
                        error.message() + ".",
                    platform::recurrenceOfListenError(error)};
}

}  // namespace

struct AdministratorListener::State {
    State(platform::Loop& loop, HTTPHandler::Administrator administrator, Options options)
        : loop(loop), administrator(std::move(administrator)), options(options),
          admission(ConnectionAdmission::Limits{.places = maximumConnections,
                                                .hostShare = maximumConnections - administratorPlaces,
                                                .deviceShare = administratorPlaces,
                                                .devicePlaces = administratorPlaces}),
          // A failed accept (a client that gave up, no file descriptors left) concerns that
          // one connection; the listener goes on.
          listener(
              loop, [this](tcp::socket socket) { serve(std::move(socket)); },
              [](const boost::system::error_code&) { return true; }) {}

    // A connection and its place.
    struct Entry {
        std::weak_ptr<HTTPConnection> connection;
        // None once it gave its place up (displaced, or refused one) and is only answering.
        std::optional<ConnectionAdmission::Ticket> ticket;
        // The administrator's token authorized its request, which took a place of the
        // administrator's or was refused one.
        bool authorized = false;
        bool refused = false;
    };

    // Every connection is loopback's, one host: the rule's host shares never come into play.
    static constexpr std::string_view host = "loopback";
    static constexpr std::string_view principal = "administrator";

    void serve(tcp::socket socket) {
        forgetClosed();
        auto place = admission.admit(std::string(host));
        if (place.displaced) displace(*place.displaced);
        auto factory = [this](HTTPChannel& channel) {
            auto context = administrator;
            context.takePlace = [alive = std::weak_ptr<State*>(alive)](const HTTPChannel& channel,
                                                                       DeviceRequestKind request) {
                auto self = alive.lock();
                return !self || (*self)->takePlace(channel, request);
            };
            return std::make_unique<HTTPHandler>(loop, channel, std::move(context));
        };
        auto connection = HTTPConnection::start(loop, std::make_unique<TCPByteStream>(std::move(socket)), factory,
                                                HTTPConnection::Options{.headDeadline = options.headDeadline});
        const HTTPChannel* channel = connection.get();
        entries.insert_or_assign(channel, Entry{connection, place.ticket});
        channels.insert_or_assign(place.ticket, channel);
    }

    // The administrator's token authorized the request on `channel`: it takes a place of the
    // administrator's, maybe the administrator's oldest, or is refused one. Asked again for
    // the same request (each reply authorizes it again), it answers as the first time.
    bool takePlace(const HTTPChannel& channel, DeviceRequestKind request) {
        forgetClosed();
        auto found = entries.find(&channel);
        if (found == entries.end()) return true;
        auto& entry = found->second;
        if (entry.authorized || !entry.ticket) return !entry.refused;
        entry.authorized = true;
        auto placed = admission.authorize(*entry.ticket, std::string(principal), request);
        if (placed.refused) {
            channels.erase(*std::exchange(entry.ticket, std::nullopt));
            entry.refused = true;
            return false;
        }
        if (placed.displaced) displace(*placed.displaced);
        return true;
    }

    // The connection holding `ticket` gives its place up: an authorized request is answered
    // (a parked poll at once, one still arriving 503), anything else closes. The answering
    // ones are bounded too: past as many as the table, a displaced one closes.
    void displace(ConnectionAdmission::Ticket ticket) {
        auto channel = channels.find(ticket);
        if (channel == channels.end()) return;
        auto& entry = entries.at(channel->second);
        channels.erase(channel);
        admission.release(ticket);
        entry.ticket.reset();
        auto connection = entry.connection.lock();
        if (!connection) return;
        const auto answering = std::ranges::count_if(entries, [](const auto& held) { return !held.second.ticket; });
        if (!entry.authorized || static_cast<std::size_t>(answering) > maximumConnections) return connection->close();
        connection->displace();
    }

    // Scans the connections: there are at most twice `maximumConnections`.
    void forgetClosed() {
        std::erase_if(entries, [this](const auto& held) {
            auto connection = held.second.connection.lock();
            if (connection && !connection->isClosed()) return false;
            if (held.second.ticket) {
                admission.release(*held.second.ticket);
                channels.erase(*held.second.ticket);
            }
            return true;
        });
    }

    // The handlers answer for the service and the controller, which the daemon releases
    // right after the listener: no request may reach them once the listener has gone.
    void release() {
        close();
        for (auto& [channel, entry] : std::exchange(entries, {}))
            if (auto connection = entry.connection.lock()) connection->close();
        channels.clear();
    }

    void close() {
        if (!listener.isOpen()) return;
        listener.close();
        if (onClose) loop.execute(std::exchange(onClose, nullptr));
    }

    platform::Loop& loop;
    HTTPHandler::Administrator administrator;
    Options options;
    ConnectionAdmission admission;
    std::map<const HTTPChannel*, Entry> entries;
    std::unordered_map<ConnectionAdmission::Ticket, const HTTPChannel*> channels;
    std::function<void()> onClose;
    // Held weakly by the handlers, which may outlive the listener by a turn.
    std::shared_ptr<State*> alive = std::make_shared<State*>(this);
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
