/*
 * Sends one HTTPS request to a host and settles a future with its response or a single error. The
 * request text is checked first, then a detached thread resolves the name and hands the addresses
 * back to the loop. There the operation keeps the permitted ones and tries them in order until one
 * accepts a TCP connection, which then carries the TLS handshake, the request and the response.
 * Operations and connections belong to the loop and take no lock; the resolver's bookkeeping is
 * process-wide and locked. Whichever outcome comes first wins, and it closes the connection and
 * withdraws from the resolution.
 */
#include "core/discovery/DiscoveryHTTPClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "core/platform/HTTPResponseDecoder.h"
#include "core/platform/ASCII.h"
#include "core/platform/AsioLoop.h"
#include "core/platform/TLSClientContextImpl.h"

namespace velkin::discovery {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using platform::HTTPResponseDecoder;
using platform::HTTPResponseHead;

namespace {

std::atomic<bool> loopbackSwitch{false};

const APIError busyResolving{429, "Network discovery is busy resolving domains. Try again shortly."};
const APIError fetchCancelled{499, "Network discovery was cancelled."};
const APIError noPublicAddress{
    422, "Network discovery requires a public internet address. Enter private server details manually."};
// Stands for a request that may not be written, a failed connect, a failed TLS step and a
// malformed response alike, so callers cannot tell these apart by the error.
const APIError insecureFetch{502, "Could not securely fetch IRC discovery from this domain."};
const APIError responseUnsupported{422, "The discovery response is encoded, oversized, or unsupported."};
const APIError responseRedirected{422, "IRC discovery must be served directly over HTTPS without redirects."};
const APIError responseTooLarge{422, "The discovery response exceeded the supported size."};
const APIError responseIncomplete{502, "The discovery response was incomplete."};
const APIError closedEarly{502, "The discovery connection closed before its response completed."};

const char* methodName(HTTPMethod method) {
    switch (method) {
        case HTTPMethod::get: return "GET";
        case HTTPMethod::put: return "PUT";
        case HTTPMethod::post: return "POST";
        case HTTPMethod::del: return "DELETE";
    }
    return "GET";
}

// Text written into the request must not be able to end a line or add a field: the icon
// path, for one, comes from a remote document.
bool isWritableValue(std::string_view text) {
    // `unsigned char` matters: bytes from 0x80 up would be negative as a signed `char`, fall below
    // 0x20 and be refused. Spaces pass here, tabs do not.
    for (unsigned char c : text)
        if ((c < 0x20) || c == 0x7F) return false;
    return true;
}

// Stricter than a field value: a space would end the target early in the request line, so "/a b"
// is refused, and so is empty text.
bool isWritableTarget(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

// Field names allow only letters, digits and the listed marks. A colon is not among them, so a
// name cannot bring a value of its own.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!(platform::ascii::isLetter(c) || platform::ascii::isDigit(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// Covers the caller's text that goes into the request line and the fields. The body needs no such
// check, because Content-Length marks where it ends.
bool isWritable(const DiscoveryRequest& request) {
    if (!isWritableTarget(request.path) || !isWritableTarget(request.domain)) return false;
    if (request.bearer && !isWritableValue(*request.bearer)) return false;
    for (const auto& [name, value] : request.additionalHeaders)
        if (!isToken(name) || !isWritableValue(value)) return false;
    return true;
}

// An IPv6 literal gets brackets so that its colons are not taken for the port's: 2001:db8::1 on
// port 8443 becomes "[2001:db8::1]:8443". The default port is left out, so example.org on 443
// stays "example.org".
std::string hostValue(const DiscoveryRequest& request) {
    std::string host = request.domain.find(':') != std::string::npos ? "[" + request.domain + "]" : request.domain;
    if (request.port != 443) host += ":" + std::to_string(request.port);
    return host;
}

// Copies the request's text in as it stands, so `isWritable` must have accepted the request
// before.
std::string requestBytes(const DiscoveryRequest& request) {
    std::string text;
    text.append(methodName(request.method)).append(" ").append(request.path).append(" HTTP/1.1\r\n");
    auto field = [&](std::string_view name, std::string_view value) {
        text.append(name).append(": ").append(value).append("\r\n");
    };
    field("Host", hostValue(request));
    field("Accept", "application/json, image/png");
    // The collected body is handed on without any decompression, so the server is asked not to
    // encode it.
    field("Accept-Encoding", "identity");
    field("Connection", "close");
    if (request.bearer) field("Authorization", "Bearer " + *request.bearer);
    for (const auto& [name, value] : request.additionalHeaders) field(name, value);
    // A body that is present but empty still sends "Content-Length: 0"; an absent one sends
    // neither field.
    if (request.body) {
        field("Content-Type", "application/json");
        field("Content-Length", std::to_string(request.body->size()));
    }
    text += "\r\n";
    if (request.body) text += *request.body;
    return text;
}

class HTTPSConnection;
struct HTTPSOperation;
struct Resolution;

using Addresses = Result<std::vector<SocketAddress>>;

// Shared with the background resolution, which must not keep the operation (and the
// loop-owned objects it holds) alive: it only learns, under the gate, whether its result is
// still wanted.
struct ResolutionHandoff {
    ResolutionHandoff(platform::Loop& loop, std::weak_ptr<HTTPSOperation> operation)
        : loop(loop), operation(std::move(operation)) {}

    // `deliver` holds this while it posts to the loop, and `cancel` takes it too. Once `cancel`
    // has returned, the detached thread no longer touches `loop` through this handoff, which
    // matters because that thread can outlive the request.
    std::mutex gate;
    bool cancelled = false;
    platform::Loop& loop;
    const std::weak_ptr<HTTPSOperation> operation;
    // The shared resolution this request waits on; guarded by `resolverLock`.
    std::weak_ptr<Resolution> awaiting;

    void cancel() {
        std::lock_guard guard(gate);
        cancelled = true;
    }
    // From the resolver thread: hands the answer to the loop unless the request has ended.
    void deliver(const Addresses& addresses);
};

// One name resolution and the requests that take its answer: a refusing request's own, or
// the shared one of a host and port that waiting requests join while it is queued or runs.
struct Resolution {
    std::string domain;
    DiscoveryHTTPClient::Resolve resolve;
    std::string key;  // host and port when shared; empty for a refusing request's own
    std::vector<std::shared_ptr<ResolutionHandoff>> waiters;
};

// Process-wide, guarded by `resolverLock`. A queued resolution is in `queuedResolutions`;
// a shared one, queued or running, is in `sharedResolutions` until it answers. The gate of a
// handoff and this lock are never held together.
std::mutex resolverLock;
// Slots in use, one for each resolver thread. A slot is taken in `startResolution` and given back
// when its thread finds the queue empty or could not be started.
int activeResolvers = 0;
int waitingCount = 0;  // handoffs held by shared resolutions
std::map<std::string, std::shared_ptr<Resolution>> sharedResolutions;
std::deque<std::shared_ptr<Resolution>> queuedResolutions;

// A finished or dropped request leaves its shared resolution, and a queued resolution that
// nobody waits for any more leaves the queue: a request cancelled by its caller's time-out
// takes no place in it.
void leaveResolution(const std::shared_ptr<ResolutionHandoff>& handoff) {
    std::lock_guard guard(resolverLock);
    auto resolution = handoff->awaiting.lock();
    handoff->awaiting.reset();
    // Nothing to undo for a request that never joined a shared resolution, or whose resolution has
    // already taken its waiters. This lets `finish` and the destructor both call here without
    // lowering the count twice.
    if (!resolution) return;
    auto& waiters = resolution->waiters;
    auto found = std::find(waiters.begin(), waiters.end(), handoff);
    if (found == waiters.end()) return;
    waiters.erase(found);
    --waitingCount;
    if (!waiters.empty()) return;
    auto queued = std::find(queuedResolutions.begin(), queuedResolutions.end(), resolution);
    // It also stays in `sharedResolutions`, so a later waiting request for the same host and port
    // can still join and take its answer.
    if (queued == queuedResolutions.end()) return;  // running: it still holds its slot
    queuedResolutions.erase(queued);
    sharedResolutions.erase(resolution->key);
}

// Takes a resolution's waiters as it answers or cannot start. Under `resolverLock`.
std::vector<std::shared_ptr<ResolutionHandoff>> takeWaiters(Resolution& resolution) {
    // Only shared resolutions were entered in the map and added to `waitingCount`; a refusing
    // request's own has an empty key and must not lower the count.
    if (!resolution.key.empty()) {
        auto found = sharedResolutions.find(resolution.key);
        if (found != sharedResolutions.end() && found->second.get() == &resolution) sharedResolutions.erase(found);
        waitingCount -= static_cast<int>(resolution.waiters.size());
        for (auto& waiter : resolution.waiters) waiter->awaiting.reset();
    }
    return std::move(resolution.waiters);
}

// The body of one resolver thread: its resolution, then, while requests wait, the next
// queued one in the same slot, so the thread count never exceeds the limit.
void runResolutions(std::shared_ptr<Resolution> resolution) {
    while (resolution) {
        // Runs without the lock, because a slow lookup would otherwise block the loop as soon as
        // it starts, leaves or counts a resolution.
        auto addresses = resolution->resolve(resolution->domain);
        std::vector<std::shared_ptr<ResolutionHandoff>> waiters;
        {
            std::lock_guard guard(resolverLock);
            waiters = takeWaiters(*resolution);
            resolution.reset();
            if (!queuedResolutions.empty()) {
                // The slot passes straight to the queued resolution, so `activeResolvers` stays as
                // it is. Deciding this under the same lock as the queue keeps a new request from
                // being queued just as the last thread leaves.
                resolution = std::move(queuedResolutions.front());
                queuedResolutions.pop_front();
            } else {
                --activeResolvers;
            }
        }
        // Delivered after the lock is released, since `deliver` takes each handoff's gate.
        for (const auto& waiter : waiters) waiter->deliver(addresses);
    }
}

struct HTTPSOperation : std::enable_shared_from_this<HTTPSOperation> {
    HTTPSOperation(platform::Loop& loop, Promise<DiscoveryHTTPResponse> promise, DiscoveryRequest request)
        : promise(std::move(promise)), maximumBytes(request.maximumBytes), loop(loop), request(std::move(request)) {}
    // Covers an operation dropped before it finished. After `finish` has run, both calls change
    // nothing.
    ~HTTPSOperation() {
        if (handoff) {
            handoff->cancel();
            leaveResolution(handoff);
        }
    }

    Promise<DiscoveryHTTPResponse> promise;
    const std::int64_t maximumBytes;
    bool finished = false;
    bool requestStarted = false;
    std::weak_ptr<HTTPSConnection> channel;  // the connections keep themselves alive while in use
    std::shared_ptr<ResolutionHandoff> handoff;  // made once the operation is shared

    platform::Loop& loop;
    DiscoveryRequest request;
    std::shared_ptr<platform::TLSClientContext> tlsContext;
    DiscoveryHTTPClient::Connect connect;
    std::vector<SocketAddress> candidates;

    void succeed(DiscoveryHTTPResponse response) {
        if (finish()) promise.resolve(std::move(response));
    }
    void fail(const APIError& error) {
        if (finish()) promise.fail(error);
    }

    void resolved(Result<std::vector<SocketAddress>> addresses);
    void attempt(std::size_t index);
    void dial(std::size_t index, const SocketAddress& target);
    void attemptFailed(std::size_t index, const APIError& error);

private:
    bool finish();
};

// One connection of one request: TLS, the request, and the response collector.
class HTTPSConnection : public std::enable_shared_from_this<HTTPSConnection> {
public:
    explicit HTTPSConnection(std::shared_ptr<HTTPSOperation> operation)
        : operation(std::move(operation)),
          socket(platform::asioContext(this->operation->loop)),
          decoder(decoderEvents()) {}

    // Fails when the TLS layer cannot take the domain as a server name (an address literal).
    bool prepareTLS() {
        const auto& domain = operation->request.domain;
        in6_addr literal;
        if (inet_pton(AF_INET, domain.c_str(), &literal) == 1 || inet_pton(AF_INET6, domain.c_str(), &literal) == 1)
            return false;
        if (!operation->tlsContext) return false;
        // The stream only refers to `socket`, which is declared before `tls` and so outlives it.
        tls.emplace(socket, operation->tlsContext->impl().context);
        SSL* handle = tls->native_handle();
        // The first call names the host to the server, and the second sets the name that the
        // certificate is matched against. Both use the requested domain, not the address being
        // dialled.
        return SSL_set_tlsext_host_name(handle, domain.c_str()) == 1 && SSL_set1_host(handle, domain.c_str()) == 1;
    }

    void connect(const SocketAddress& target, std::function<void(bool)> done) {
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), &target.storage, target.length());
        endpoint.resize(target.length());
        // The timer holds the connection weakly so that it does not prolong its life. Closing the
        // socket makes the pending connect complete with an error, which reports the time-out
        // through `done`. The timer covers the TCP connect alone.
        timer = operation->loop.schedule(DiscoveryHTTPClient::connectTimeout, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->close();
        });
        socket.async_connect(endpoint, [self = shared_from_this(), done = std::move(done)](const error_code& error) {
            self->timer.cancel();
            // `closed` is tested as well because the connect may have succeeded with its handler
            // still queued when the timer closed the socket; the error code alone would then
            // report success.
            done(!error && !self->closed);
        });
    }

    void start() {
        tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](const error_code& error) {
            if (error) return self->errorCaught();
            // Built and sent only after the handshake, so a bearer token does not travel
            // unencrypted. The text is a member because `async_write` needs its buffer to stay in
            // place until the write completes.
            self->outgoing = requestBytes(self->operation->request);
            asio::async_write(*self->tls, asio::buffer(self->outgoing),
                              [self](const error_code& error, std::size_t) {
                                  if (error) return self->errorCaught();
                                  self->read();
                              });
        });
    }

    void close() {
        // Set before the socket closes, so handlers that are still pending can tell a deliberate
        // close from a result. Calling this again does no harm.
        closed = true;
        timer.cancel();
        error_code ignored;
        socket.close(ignored);
    }

private:
    // Keeps an abandoned connection from failing the request while a later address is being tried:
    // its late errors find another channel, or `requestStarted` still false.
    bool isCurrent() const { return operation->channel.lock().get() == this && operation->requestStarted; }

    void read() {
        tls->async_read_some(asio::buffer(buffer), [self = shared_from_this()](const error_code& error, std::size_t size) {
            if (self->closed || self->operation->finished) return;
            // Asio reports eof here only when the peer ended the TLS stream properly. A bare TCP
            // close arrives as a different error and fails below, so a response cut off in transit
            // does not pass as one that ends with its stream.
            if (error == asio::error::eof) return self->ended();
            if (error) return self->errorCaught();
            auto state = self->decoder.feed(std::string_view(self->buffer.data(), size));
            if (state == HTTPResponseDecoder::State::malformed) return self->errorCaught();
            // One `feed` may call the head, body and end callbacks in turn, so a short response
            // can complete within a single read. Only an unfinished response asks for more.
            if (state == HTTPResponseDecoder::State::receiving) self->read();
        });
    }

    // The peer closed the stream cleanly: a body delimited by the end completes here.
    void ended() {
        if (decoder.finish() == HTTPResponseDecoder::State::finished) return;
        if (isCurrent()) operation->fail(closedEarly);
    }

    void errorCaught() {
        if (isCurrent()) operation->fail(insecureFetch);
    }

    HTTPResponseDecoder::Events decoderEvents() {
        return {.head = [this](HTTPResponseHead head) { collectHead(std::move(head)); },
                .body = [this](std::string_view part) { collectBody(part); },
                .end = [this] { collectEnd(); }};
    }

    void collectHead(HTTPResponseHead received) {
        if (operation->finished) return decoder.stop();
        if (head) return operation->fail(responseUnsupported);
        // Asked before the move below, which empties `received`. A refused head fails the request
        // before any of its body is collected.
        auto refusal = received.refusal(operation->maximumBytes);
        head = std::move(received);
        if (refusal)
            operation->fail(*refusal == HTTPResponseHead::Refusal::redirected ? responseRedirected : responseUnsupported);
    }

    void collectBody(std::string_view part) {
        if (operation->finished) return decoder.stop();
        // Checked before appending, so the body never grows past the limit, even if the server
        // announced no length. With a limit of 1,000 and 900 bytes held, a part of 100 is accepted
        // and one of 101 fails the request.
        if (!head || static_cast<std::int64_t>(body.size() + part.size()) > operation->maximumBytes)
            return operation->fail(responseTooLarge);
        body.append(part);
    }

    void collectEnd() {
        if (operation->finished) return;
        if (!head) return operation->fail(responseIncomplete);
        operation->succeed({head->status, head->mediaType(), std::move(body)});
    }

    std::shared_ptr<HTTPSOperation> operation;
    tcp::socket socket;
    std::optional<ssl::stream<tcp::socket&>> tls;
    HTTPResponseDecoder decoder;
    std::optional<HTTPResponseHead> head;
    std::string body;
    std::string outgoing;
    std::array<char, 16384> buffer{};
    platform::TaskHandle timer;
    bool closed = false;
};

void ResolutionHandoff::deliver(const Addresses& addresses) {
    std::lock_guard guard(gate);
    if (cancelled) return;
    // Each waiter gets its own copy of the answer. The operation is held weakly, so an answer
    // queued on the loop does not keep a dropped request alive.
    loop.execute([weak = operation, addresses]() mutable {
        if (auto operation = weak.lock()) operation->resolved(std::move(addresses));
    });
}

bool HTTPSOperation::finish() {
    // The guard behind `succeed` and `fail`: only the first caller gets true and may settle the
    // promise. Later errors, such as those caused by closing the connection here, are ignored.
    if (finished) return false;
    finished = true;
    if (handoff) {
        handoff->cancel();
        leaveResolution(handoff);
    }
    if (auto connection = channel.lock()) connection->close();
    return true;
}

void HTTPSOperation::resolved(Result<std::vector<SocketAddress>> addresses) {
    if (finished) return;
    if (!addresses) return fail(addresses.error());
    const bool loopback = DiscoveryHTTPClient::loopbackAllowed();
    // The limit counts addresses examined, not those kept. Private ones are dropped without
    // failing the request as long as one permitted address remains.
    for (std::size_t i = 0; i < addresses->size() && i < DiscoveryAddress::maximumAddresses; ++i) {
        const auto& address = (*addresses)[i];
        if (DiscoveryAddress::isPublic(address) || (loopback && DiscoveryAddress::isLoopback(address)))
            candidates.push_back(address);
    }
    if (candidates.empty()) return fail(noPublicAddress);
    attempt(0);
}

void HTTPSOperation::attempt(std::size_t index) {
    // Cleared before the next address is tried, so that `isCurrent` is false until `dial` has a
    // connected socket.
    requestStarted = false;
    connect(candidates[index]).onSettled([self = shared_from_this(), index](Result<SocketAddress> target) {
        if (self->finished) return;
        if (!target) return self->attemptFailed(index, target.error());
        self->dial(index, *target);
    });
}

void HTTPSOperation::dial(std::size_t index, const SocketAddress& target) {
    auto connection = std::make_shared<HTTPSConnection>(shared_from_this());
    channel = connection;
    if (!connection->prepareTLS()) return attemptFailed(index, insecureFetch);
    // The callback's own reference keeps the connection alive while it connects, because `channel`
    // holds it only weakly.
    connection->connect(target, [self = shared_from_this(), index, connection](bool connected) {
        if (self->finished) return connection->close();
        if (!connected) return self->attemptFailed(index, insecureFetch);
        // From here on there is no further address to fall back on: a failed handshake or a broken
        // response ends the request through `errorCaught`.
        self->requestStarted = true;
        connection->start();
    });
}

void HTTPSOperation::attemptFailed(std::size_t index, const APIError& error) {
    if (auto connection = channel.lock()) connection->close();
    channel.reset();
    // The error of the last address is the one reported. With three candidates, a failure at index
    // 2 ends the request, since 3 >= 3.
    if (index + 1 >= candidates.size()) return fail(error);
    if (!finished) attempt(index + 1);
}

// Gives the request its resolution: a slot of its own, or for a waiting request the shared
// resolution of its host (joined, started, or queued). False when it is refused.
bool startResolution(const std::shared_ptr<HTTPSOperation>& operation, DiscoveryHTTPClient::Resolve resolve) {
    const auto& request = operation->request;
    std::shared_ptr<Resolution> starting;
    {
        std::lock_guard guard(resolverLock);
        const bool free = activeResolvers < DiscoveryHTTPClient::maximumResolutions;
        // A refusing request neither joins a shared resolution nor queues; it needs a free slot at
        // once.
        if (request.whenBusy == WhenResolversBusy::refuse) {
            if (!free) return false;
            starting = std::make_shared<Resolution>(Resolution{request.domain, std::move(resolve), {}, {operation->handoff}});
        } else {
            // Counts every waiting request, including those whose resolution is already running,
            // so joining an existing one can be refused too.
            if (waitingCount >= DiscoveryHTTPClient::maximumWaiting) return false;
            // Neither text can hold a line break (both passed `isWritable`).
            auto key = request.domain + "\n" + std::to_string(request.port);
            // Creates an empty entry when the host and port are new, which the next line detects.
            // A request that joins an existing entry takes that resolution's answer, and its own
            // `resolve` is not used.
            auto& shared = sharedResolutions[key];
            if (!shared) {
                shared = std::make_shared<Resolution>(Resolution{request.domain, std::move(resolve), key, {}});
                if (free) starting = shared;
                else queuedResolutions.push_back(shared);
            }
            shared->waiters.push_back(operation->handoff);
            operation->handoff->awaiting = shared;
            ++waitingCount;
        }
        // Taken under the same lock that found the slot free, so two requests cannot both claim
        // the last one.
        if (starting) ++activeResolvers;
    }
    if (!starting) return true;
    // Detached: the daemon's stop never waits for a resolver that hangs.
    try {
        std::thread(runResolutions, starting).detach();
        return true;
    } catch (const std::system_error&) {
    }
    std::vector<std::shared_ptr<ResolutionHandoff>> waiters;
    {
        std::lock_guard guard(resolverLock);
        // Also removes a shared resolution from the map, so the next request for this host starts
        // afresh instead of joining one that will never answer.
        waiters = takeWaiters(*starting);
        --activeResolvers;
    }
    // Others may have joined meanwhile; they learn of the refusal as the caller does.
    for (const auto& waiter : waiters)
        if (waiter != operation->handoff) waiter->deliver(busyResolving);
    return false;
}

Result<std::vector<SocketAddress>> resolveOnPort(const std::string& domain, std::uint16_t port) {
    auto addresses = TRY(DiscoveryAddress::resolve(domain));
    // `DiscoveryAddress::resolve` sets port 443 on its results, so the requested port replaces it
    // here.
    for (auto& address : addresses) address = address.withPort(port);
    return addresses;
}

}  // namespace

DiscoveryFetch DiscoveryHTTPClient::fetch(std::string domain, std::string path, std::int64_t maximumBytes,
                                          platform::Loop& loop,
                                          std::shared_ptr<platform::TLSClientContext> tlsContext) {
    return request({.domain = std::move(domain), .path = std::move(path), .maximumBytes = maximumBytes}, loop,
                   std::move(tlsContext));
}

DiscoveryFetch DiscoveryHTTPClient::request(DiscoveryRequest request, platform::Loop& loop,
                                            std::shared_ptr<platform::TLSClientContext> tlsContext) {
    // Copied out first, because `request` is moved away in the call below while the resolver still
    // needs the port.
    const auto port = request.port;
    return DiscoveryHTTPClient::request(
        std::move(request), loop, std::move(tlsContext),
        [port](const std::string& domain) { return resolveOnPort(domain, port); },
        [&loop](const SocketAddress& candidate) { return makeReadyFuture<SocketAddress>(loop, candidate); });
}

DiscoveryFetch DiscoveryHTTPClient::request(DiscoveryRequest request, platform::Loop& loop,
                                            std::shared_ptr<platform::TLSClientContext> tlsContext,
                                            Resolve resolve, Connect connect) {
    assert(loop.isOnLoop());
    auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
    // Checked before the move into the operation. A request that fails still gets a settled
    // future, together with a cancel function that does nothing.
    const bool writable = isWritable(request);
    auto operation = std::make_shared<HTTPSOperation>(loop, std::move(promise), std::move(request));
    auto nothing = [] {};
    if (!writable) {
        operation->fail(insecureFetch);
        return {std::move(future), nothing};
    }
    operation->tlsContext = std::move(tlsContext);
    operation->connect = std::move(connect);
    // Needs the finished shared operation for its weak reference, and must be in place before
    // `startResolution` registers it.
    operation->handoff = std::make_shared<ResolutionHandoff>(loop, operation);
    if (!startResolution(operation, std::move(resolve))) {
        operation->fail(busyResolving);
        return {std::move(future), nothing};
    }
    // The cancel function keeps the operation alive while its name resolves, as the handoff holds
    // it only weakly. It must be called on the loop, since the operation has no lock; after the
    // request has ended it does nothing.
    return {std::move(future), [operation] { operation->fail(fetchCancelled); }};
}

// Applies to the whole process. Each request reads the switch when its addresses arrive, so a
// change also affects requests that are still resolving.
void DiscoveryHTTPClient::allowLoopback(bool allowed) { loopbackSwitch = allowed; }
bool DiscoveryHTTPClient::loopbackAllowed() { return loopbackSwitch; }

// Includes a running resolution whose requests have all left, because its thread still holds the
// slot.
int DiscoveryHTTPClient::activeResolutions() {
    std::lock_guard guard(resolverLock);
    return activeResolvers;
}

// Refusing requests are not counted, even while their own resolution runs.
int DiscoveryHTTPClient::waitingRequests() {
    std::lock_guard guard(resolverLock);
    return waitingCount;
}

}  // namespace velkin::discovery
