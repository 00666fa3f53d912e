/*
 * Publishes a local TCP port through a relay. A control connection over TLS announces the
 * namespace and stays open; for each ATTACH line on it a further TLS connection is opened and
 * joined to localPort on 127.0.0.1. connectControl, readControl and retry form the cycle of the
 * control connection, with growing pauses, while attach and splice run beside it, and joined pairs
 * outlast its loss. Scheduled tasks and I/O handlers hold Impl at most weakly, so destroying the
 * helper ends the cycle. relayBridgeMain runs all this as a process driven by standard input and
 * output.
 */
#include "core/helpers/RelayBridgeHelper.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iostream>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "core/platform/ASCII.h"
#include "core/platform/AsioLoop.h"
#include "core/platform/JSON.h"

namespace velkin::helpers {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace json = platform::json;
using asio::ip::tcp;
using boost::system::error_code;
using TLSStream = ssl::stream<tcp::socket>;

namespace {

// Size limit of the control input buffer. A relay that fills it without sending a line end makes
// the read fail, which leads to retry, instead of making the buffer grow.
constexpr std::size_t relayLineLimit = 512;
constexpr auto relayStatusInterval = std::chrono::seconds(20);
constexpr auto relayLongestBackoff = std::chrono::seconds(30);
// Applies separately to setting up a connection, handshake included, and to waiting for the answer
// to PUBLISH.
constexpr auto relaySetupLimit = std::chrono::seconds(15);

APIError badBridgeRequest() { return APIError{400, "The relay bridge request is invalid."}; }

// These words are joined with spaces into lines for the relay, so a space or line end inside one
// would change what the line says; both are refused here.
bool relayWord(std::string_view text) {
    return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
        return platform::ascii::isLetter(c) || platform::ascii::isDigit(c) || c == '_' || c == '-';
    });
}

// Forwards bytes one way until either side ends, then closes both.
template <class From, class To>
struct RelayPipe : std::enable_shared_from_this<RelayPipe<From, To>> {
    RelayPipe(std::shared_ptr<From> from, std::shared_ptr<To> to, std::function<void()> closeBoth)
        : from(std::move(from)), to(std::move(to)), closeBoth(std::move(closeBoth)) {}
    // Reads again only after the previous bytes are written in full, so one buffer is enough and a
    // slow receiver holds back the sender. The captured self keeps the pipe alive while an
    // operation is pending; once a handler ends in closeBoth, nothing holds the pipe and it is
    // freed.
    void pump() {
        from->async_read_some(asio::buffer(buffer), [self = this->shared_from_this()](error_code error, std::size_t n) {
            if (error) return self->closeBoth();
            asio::async_write(*self->to, asio::buffer(self->buffer.data(), n), [self](error_code error, std::size_t) {
                if (error) return self->closeBoth();
                self->pump();
            });
        });
    }
    std::shared_ptr<From> from;
    std::shared_ptr<To> to;
    std::function<void()> closeBoth;
    std::array<char, 16384> buffer{};
};

}  // namespace

// Takes the line without its line end. "OK" and "PING" must match exactly, whereas text after
// "ERROR" is ignored. "ATTACH a b" is not an attach line, because relayWord refuses the space.
RelayControlLine RelayControlLine::parse(std::string_view line) {
    if (line == "OK") return {Kind::accepted, {}};
    if (line.starts_with("ERROR")) return {Kind::refused, {}};
    if (line == "PING") return {Kind::ping, {}};
    if (line.starts_with("ATTACH ") && relayWord(line.substr(7))) return {Kind::attach, std::string(line.substr(7))};
    return {};
}

// Every field is required, and each fault gives the same error. The ranges are tested on the
// 64-bit values, so the casts to int at the end cannot change a port.
Result<RelayBridgeRequest> RelayBridgeRequest::parse(std::string_view line) {
    auto value = json::parse(line);
    if (!value) return badBridgeRequest();
    auto reader = json::Reader::of(*value);
    if (!reader) return badBridgeRequest();
    auto version = reader->int64("version");
    auto host = reader->string("host");
    auto port = reader->int64("port");
    auto namespaceId = reader->string("namespace");
    auto token = reader->string("publisherToken");
    auto localPort = reader->int64("localPort");
    if (!version || !host || !port || !namespaceId || !token || !localPort || *version != 1 || host->empty() ||
        *port < 1 || *port > 65535 || *localPort < 1 || *localPort > 65535 || !relayWord(*namespaceId) ||
        token->size() > 128 || !relayWord(*token))
        return badBridgeRequest();
    return RelayBridgeRequest{*host, static_cast<int>(*port), *namespaceId, *token, static_cast<int>(*localPort)};
}

struct RelayBridgeHelper::Impl : std::enable_shared_from_this<RelayBridgeHelper::Impl> {
    Impl(platform::Loop& loop, RelayBridgeRequest request, Options options)
        : loop(loop), io(platform::asioContext(loop)), request(std::move(request)), options(std::move(options)),
          tls(ssl::context::tls_client), resolver(io) {
        tls.set_default_verify_paths();
        // The parameter has been moved from by now, so this must read the member. The file adds to
        // the default authorities and does not replace them.
        if (this->options.authorityFile) tls.load_verify_file(*this->options.authorityFile);
        tls.set_verify_mode(ssl::verify_peer);
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
    }

    // Keeps the serialized line as well as sending it, since repeatStatus sends it again and retry
    // searches it for an error.
    void report(std::string state, std::optional<std::string> error = std::nullopt) {
        current = json::serialize(error ? boost::json::object{{"state", state}, {"error", *error}}
                                        : boost::json::object{{"state", state}});
        if (options.status) options.status(current);
    }

    // The first repetition comes after 20 seconds, and each run schedules the next until Impl is
    // gone.
    void repeatStatus() {
        statusTimer = loop.schedule(relayStatusInterval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                if (self->options.status) self->options.status(self->current);
                self->repeatStatus();
            }
        });
    }

    // Connects one TLS stream to the relay and hands it over once the handshake passed.
    // A relay that accepts and then stalls must not hold the attempt for ever: past the
    // limit the attempt fails like any other, and the control connection tries again.
    void connectRelay(std::function<void(std::shared_ptr<TLSStream>)> done) {
        auto stream = std::make_shared<TLSStream>(io, tls);
        // This call names the host to the relay, and the next makes certificate verification
        // compare against it. verify_peer alone would accept a certificate issued for some other
        // host.
        SSL_set_tlsext_host_name(stream->native_handle(), request.host.c_str());
        SSL_set1_host(stream->native_handle(), request.host.c_str());
        auto expired = std::make_shared<bool>(false);
        auto deadline = std::make_shared<platform::TaskHandle>(
            loop.schedule(relaySetupLimit, [weakStream = std::weak_ptr<TLSStream>(stream), expired] {
                *expired = true;
                // Closing the socket makes a pending connect or handshake complete with an error,
                // and that completion reports the failure through finish. This task does not call
                // done itself, so done is not run twice.
                if (auto stalled = weakStream.lock()) {
                    error_code ignored;
                    stalled->lowest_layer().close(ignored);
                }
            }));
        auto finish = [done, deadline, expired](std::shared_ptr<TLSStream> result) {
            deadline->cancel();
            done(*expired ? nullptr : std::move(result));
        };
        auto handshake = [stream, finish, expired](error_code error) {
            // Closing the socket does not stop a name resolution in progress, so a connection may
            // still succeed after the limit. The flag makes such a late success count as a
            // failure.
            if (error || *expired) return finish(nullptr);
            stream->async_handshake(ssl::stream_base::client, [stream, finish](error_code error) {
                finish(error ? nullptr : stream);
            });
        };
        // connectTo replaces only the address that is dialled; the server name and the certificate
        // check keep using request.host.
        if (options.connectTo) {
            error_code ignored;
            tcp::endpoint endpoint(asio::ip::make_address(options.connectTo->first, ignored), options.connectTo->second);
            stream->lowest_layer().async_connect(endpoint, handshake);
            return;
        }
        resolver.async_resolve(request.host, std::to_string(request.port),
                               [stream, handshake](error_code error, tcp::resolver::results_type results) {
                                   if (error) return handshake(error);
                                   asio::async_connect(stream->lowest_layer(), results,
                                                       [handshake](error_code error, const tcp::endpoint&) {
                                                           handshake(error);
                                                       });
                               });
    }

    void connectControl() {
        report("connecting");
        std::weak_ptr<Impl> weak = weak_from_this();
        connectRelay([weak](std::shared_ptr<TLSStream> stream) {
            auto self = weak.lock();
            if (!self) return;
            if (!stream) return self->retry();
            self->control = stream;
            self->controlInput = std::make_shared<asio::streambuf>(relayLineLimit);
            // A relay that never answers the publication is left like one that stalls the
            // handshake; its "OK" or "ERROR" cancels this.
            self->publication = self->loop.schedule(relaySetupLimit, [weak, stream] {
                // Acts only while its own connection is still the current one, so a late timer
                // cannot tear down a newer connection.
                auto self = weak.lock();
                if (self && stream == self->control) self->retry();
            });
            auto line = std::make_shared<std::string>("PUBLISH " + self->request.namespaceId + " " +
                                                      self->request.publisherToken + "\n");
            // Capturing line keeps the text alive until the write has finished, because
            // asio::buffer refers to the string without copying it.
            asio::async_write(*stream, asio::buffer(*line), [weak, line](error_code error, std::size_t) {
                auto self = weak.lock();
                if (!self) return;
                if (error) return self->retry();
                self->readControl();
            });
        });
    }

    void readControl() {
        std::weak_ptr<Impl> weak = weak_from_this();
        auto stream = control;
        asio::async_read_until(*stream, *controlInput, '\n', [weak, stream](error_code error, std::size_t n) {
            auto self = weak.lock();
            // retry closes the stream and clears control, so the aborted read arrives here with a
            // stream that is no longer current. Without this test it would start a second retry.
            if (!self || stream != self->control) return;
            if (error) return self->retry();
            // n includes the line end, hence n - 1. One read may bring several lines: with "OK"
            // and "PING" buffered together n is 3, "OK" is taken, and consume leaves "PING" for
            // the next call.
            std::string line(asio::buffers_begin(self->controlInput->data()),
                             asio::buffers_begin(self->controlInput->data()) + static_cast<std::ptrdiff_t>(n - 1));
            self->controlInput->consume(n);
            if (!self->handleControlLine(line)) return self->retry();
            self->readControl();
        });
    }

    // False tells readControl to drop the connection and retry. A refusal is treated that way too,
    // so publishing is attempted again after "ERROR".
    bool handleControlLine(std::string_view text) {
        const auto line = RelayControlLine::parse(text);
        switch (line.kind) {
            case RelayControlLine::Kind::accepted:
                publication.cancel();
                // Only an accepted publication resets the pause; a relay that can be reached but
                // refuses is asked at growing intervals.
                backoff = std::chrono::seconds(1);
                report("online");
                return true;
            case RelayControlLine::Kind::refused:
                publication.cancel();
                report("error", "The relay refused this installation. Check the relay connection code.");
                return false;
            case RelayControlLine::Kind::ping: {
                auto pong = std::make_shared<std::string>("PONG\n");
                asio::async_write(*control, asio::buffer(*pong), [pong](error_code, std::size_t) {});
                return true;
            }
            case RelayControlLine::Kind::attach:
                attach(line.id);
                return true;
            case RelayControlLine::Kind::unknown: break;
        }
        return false;
    }

    void retry() {
        if (control) {
            error_code ignored;
            control->lowest_layer().close(ignored);
            control.reset();
        }
        // A reported error stays visible during the pause; connectControl replaces it when the
        // next attempt begins.
        if (current.find("\"error\"") == std::string::npos) report("connecting");
        auto delay = backoff;
        // Successive failures wait 1, 2, 4, 8, 16 and then 30 seconds, as 32 is cut to the limit.
        // delay was copied before the doubling, so the first wait is a single second.
        backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::seconds>(relayLongestBackoff));
        reconnect = loop.schedule(delay, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->connectControl();
        });
    }

    // Connects to the local port only after the ATTACH line has been written to the relay. A
    // failure at any step abandons just this attachment: the control connection stays and nothing
    // is tried again. No answer to ATTACH is read, so whatever the relay sends next goes to the
    // local service.
    void attach(const std::string& id) {
        std::weak_ptr<Impl> weak = weak_from_this();
        connectRelay([weak, id](std::shared_ptr<TLSStream> relay) {
            auto self = weak.lock();
            if (!self || !relay) return;
            auto line = std::make_shared<std::string>("ATTACH " + self->request.namespaceId + " " + id + " " +
                                                      self->request.publisherToken + "\n");
            asio::async_write(*relay, asio::buffer(*line), [weak, relay, line](error_code error, std::size_t) {
                auto self = weak.lock();
                if (!self || error) return;
                auto local = std::make_shared<tcp::socket>(self->io);
                tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                       static_cast<std::uint16_t>(self->request.localPort));
                local->async_connect(endpoint, [weak, relay, local](error_code error) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (error) {
                        error_code ignored;
                        relay->lowest_layer().close(ignored);
                        return;
                    }
                    self->splice(relay, local);
                });
            });
        });
    }

    void splice(std::shared_ptr<TLSStream> relay, std::shared_ptr<tcp::socket> local) {
        ++attached;
        auto closed = std::make_shared<bool>(false);
        std::weak_ptr<Impl> weak = weak_from_this();
        // Both pipes end up calling this, since closing the sockets aborts the other pipe's
        // pending operation. The flag lets only the first call count; otherwise attached would
        // drop twice for one pair and, being unsigned, could wrap below zero.
        auto closeBoth = [weak, relay, local, closed] {
            if (*closed) return;
            *closed = true;
            error_code ignored;
            relay->lowest_layer().close(ignored);
            local->close(ignored);
            if (auto self = weak.lock()) --self->attached;
        };
        std::make_shared<RelayPipe<TLSStream, tcp::socket>>(relay, local, closeBoth)->pump();
        std::make_shared<RelayPipe<tcp::socket, TLSStream>>(local, relay, closeBoth)->pump();
    }

    platform::Loop& loop;
    asio::io_context& io;
    RelayBridgeRequest request;
    Options options;
    ssl::context tls;
    tcp::resolver resolver;
    // Null until a handshake succeeds and again after retry. Late handlers compare their own
    // stream with it to learn whether their connection is still the current one.
    std::shared_ptr<TLSStream> control;
    std::shared_ptr<asio::streambuf> controlInput;
    std::string current;
    // The pause before the next attempt, already doubled when retry has scheduled one.
    std::chrono::seconds backoff{1};
    platform::TaskHandle reconnect;
    platform::TaskHandle publication;
    platform::TaskHandle statusTimer;
    std::size_t attached = 0;
};

RelayBridgeHelper::RelayBridgeHelper(platform::Loop& loop, RelayBridgeRequest request, Options options)
    : impl(std::make_shared<Impl>(loop, std::move(request), std::move(options))) {}

// The pending read holds the stream, so releasing impl alone would leave the control connection
// open. Attached pairs are not closed here; they run until one of their sides ends.
RelayBridgeHelper::~RelayBridgeHelper() {
    if (impl->control) {
        error_code ignored;
        impl->control->lowest_layer().close(ignored);
    }
}

void RelayBridgeHelper::start() {
    // Comes first because it reports "connecting", which gives repeatStatus a status to repeat.
    // The status callback therefore already runs inside start.
    impl->connectControl();
    impl->repeatStatus();
}

std::size_t RelayBridgeHelper::attachedCount() const { return impl->attached; }

// The first input line is the request; a missing or invalid one gives exit code 2, and the end of
// input later gives 0. Each status is one JSON line, flushed by endl so that a reader on a pipe
// sees it at once.
int relayBridgeMain() {
    std::string line;
    if (!std::getline(std::cin, line)) return 2;
    auto request = RelayBridgeRequest::parse(line);
    if (!request) {
        std::cout << json::serialize(boost::json::object{{"state", "error"}, {"error", request.error().description}})
                  << std::endl;
        return 2;
    }
    platform::Loop loop;
    RelayBridgeHelper::Options options;
    options.status = [](const std::string& status) { std::cout << status << std::endl; };
    RelayBridgeHelper bridge(loop, std::move(*request), std::move(options));
    // The end of standard input is the signal to stop.
    asio::posix::stream_descriptor input(platform::asioContext(loop), ::dup(STDIN_FILENO));
    std::array<char, 256> discard{};
    // Refers to itself, input and discard by reference, so all three must outlive loop.run().
    // Bytes that arrive are thrown away; only the end of input or a read error stops the loop.
    std::function<void()> watchInput = [&] {
        input.async_read_some(asio::buffer(discard), [&](error_code error, std::size_t) {
            if (error) return loop.stop();
            watchInput();
        });
    };
    loop.execute([&] {
        bridge.start();
        watchInput();
    });
    loop.run();
    return 0;
}

}  // namespace velkin::helpers
