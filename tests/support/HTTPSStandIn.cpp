/*
 * Runs a small TLS server on the test's own loop. Each accepted connection goes through a
 * handshake and a read loop that gathers bytes until a whole request is there; then a reply is
 * chosen and written, and its `end` decides what happens to the socket. Handlers hold their
 * session strongly but the server's state weakly, so those that run after the server is destroyed
 * find nothing and stop. The certificate files are made once, on first use, by the openssl
 * command. No lock guards the state, so the accessors belong on the thread that drives the loop.
 */
#include "support/HTTPSStandIn.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioLoop.h"
#include "core/platform/TLSClientContextImpl.h"
#include "support/TempDirectory.h"

namespace velkin::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The certificate files with the folder they lie in; the folder is a member so that it lives as
// long as the paths into it.
struct TestAuthority {
    TempDirectory folder;
    std::string ca, cert, key;
    bool ready = false;

    TestAuthority() {
        const auto dir = folder.path().string();
        ca = dir + "/ca.pem";
        cert = dir + "/cert.pem";
        key = dir + "/key.pem";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before openssl reads it.
        std::ofstream(folder / "san.cnf") << "subjectAltName=DNS:discovery.example.org,DNS:*.example.org,DNS:relay.example.net\n";
        const std::string quiet = " >/dev/null 2>&1";
        auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
        // Three steps, each needing the files of the one before: a self-signed authority, a server
        // key with its signing request, and the certificate signed by the authority. The `&&`
        // chain stops at the first that fails. `-nodes` leaves the keys unencrypted, so they load
        // without a passphrase.
        ready = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
                    " -subj /CN=velkin-test-ca -keyout " + dir + "/ca-key.pem -out " + ca + quiet) &&
                run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=discovery.example.org"
                    " -keyout " + key + " -out " + dir + "/server.csr" + quiet) &&
                run("openssl x509 -req -in " + dir + "/server.csr -CA " + ca + " -CAkey " + dir +
                    "/ca-key.pem -CAcreateserial -days 2 -extfile " + dir + "/san.cnf -out " + cert + quiet);
    }
};

const TestAuthority& authority() {
    static TestAuthority made;
    return made;
}

}  // namespace

// `weak_from_this` works only once a `shared_ptr` owns the object, so `accept` is called after
// `make_shared` and not from this constructor.
struct HTTPSStandIn::Impl : std::enable_shared_from_this<HTTPSStandIn::Impl> {
    // The acceptor binds and listens right here, and throws if the port is taken.
    Impl(platform::Loop& loop, std::uint16_t port)
        : acceptor(platform::asioContext(loop), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
        context.use_certificate_chain_file(authority().cert);
        context.use_private_key_file(authority().key, ssl::context::pem);
    }

    // One connection. Each pending operation's handler holds a `shared_ptr` to it, keeping the
    // stream and buffer alive until the handler has run.
    struct Session {
        explicit Session(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context) {}
        ssl::stream<tcp::socket> stream;
        std::string received;
        std::array<char, 4096> buffer{};
    };

    // Waits for one connection and then calls itself again without waiting for the handshake, so
    // several clients can be connected at once. Closing the acceptor gives an error here, which
    // ends the chain.
    void accept() {
        acceptor.async_accept([weak = weak_from_this()](const error_code& error, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || error) return;
            // Counted before the handshake, so a client that rejects the certificate counts too.
            ++self->connections;
            auto session = std::make_shared<Session>(std::move(socket), self->context);
            // Kept so that the destructor can close every socket; sessions are not removed
            // earlier.
            self->sessions.push_back(session);
            session->stream.async_handshake(ssl::stream_base::server, [weak, session](const error_code& error) {
                if (auto self = weak.lock(); self && !error) self->read(session);
            });
            self->accept();
        });
    }

    void read(const std::shared_ptr<Session>& session) {
        session->stream.async_read_some(
            asio::buffer(session->buffer), [weak = weak_from_this(), session](const error_code& error, std::size_t size) {
                auto self = weak.lock();
                if (!self) return;
                if (error) {
                    // Seen only while a read is pending, so a connection this side ends with
                    // `closeNotify` or `abort` after its reply is not counted.
                    ++self->closedByPeer;
                    return;
                }
                session->received.append(session->buffer.data(), size);
                if (self->complete(session->received)) return self->answer(session);
                self->read(session);
            });
    }

    // Tells whether the head and the declared body are all there. For a head of "POST / HTTP/1.1"
    // and "Content-Length: 5" the blank line is found at 34, so 34 + 4 + 5 = 43 bytes are needed.
    // Without a declared length the head alone is enough.
    static bool complete(const std::string& text) {
        auto end = text.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::size_t length = 0;
        auto at = text.find("\r\nContent-Length: ");
        // A match after the head's end is body text and is ignored. 18 is the length of the
        // searched text, CR LF included; `stoul` stops at the CR after the digits.
        if (at != std::string::npos && at < end) length = std::stoul(text.substr(at + 18));
        return text.size() >= end + 4 + length;
    }

    void answer(const std::shared_ptr<Session>& session) {
        requests.push_back(session->received);
        const auto& text = session->received;
        // The target lies between the first two spaces: in "GET /a HTTP/1.1" `start` is 4, the
        // next space is at 6, and the two characters between are "/a".
        const auto start = text.find(' ') + 1;
        auto served = byTarget.find(text.substr(start, text.find(' ', start) - start));
        // A target set by `serve` wins and uses up nothing of the script. With neither, the
        // default reply sends no bytes and closes.
        Reply reply = served != byTarget.end() ? served->second : replies.empty() ? Reply{} : replies.front();
        // The last scripted reply is never removed: a script of A, B answers A, B, B and so on.
        if (served == byTarget.end() && replies.size() > 1) replies.erase(replies.begin());
        // `async_write` only refers to the bytes, so the handler's capture keeps them alive until
        // the write is done.
        auto bytes = std::make_shared<std::string>(reply.bytes);
        asio::async_write(session->stream, asio::buffer(*bytes),
                          [weak = weak_from_this(), session, bytes, end = reply.end](const error_code&, std::size_t) {
                              auto self = weak.lock();
                              if (!self) return;
                              // Closes the socket without TLS's closing message, so the client
                              // sees the stream cut off.
                              if (end == Reply::End::abort) {
                                  error_code ignored;
                                  session->stream.lowest_layer().close(ignored);
                              } else if (end == Reply::End::closeNotify) {
                                  session->stream.async_shutdown([session](const error_code&) {
                                      error_code ignored;
                                      session->stream.lowest_layer().close(ignored);
                                  });
                              } else {
                                  self->read(session);  // holds the connection, noticing its close
                              }
                          });
    }

    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor;
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<Reply> replies;
    std::map<std::string, Reply> byTarget;
    std::vector<std::string> requests;
    int connections = 0;
    int closedByPeer = 0;
};

HTTPSStandIn::HTTPSStandIn(platform::Loop& loop, std::uint16_t port) : state(std::make_shared<Impl>(loop, port)) {
    state->accept();
}

// Closing cancels the pending operations. Their handlers run later on the loop, when the state is
// gone and the weak pointers give null.
HTTPSStandIn::~HTTPSStandIn() {
    error_code ignored;
    state->acceptor.close(ignored);
    for (auto& session : state->sessions) session->stream.lowest_layer().close(ignored);
}

// Replaces whatever was left of an earlier script.
void HTTPSStandIn::script(std::vector<Reply> replies) { state->replies = std::move(replies); }
void HTTPSStandIn::serve(std::string target, Reply reply) { state->byTarget[std::move(target)] = std::move(reply); }
std::uint16_t HTTPSStandIn::port() const { return state->acceptor.local_endpoint().port(); }
const std::vector<std::string>& HTTPSStandIn::requests() const { return state->requests; }
int HTTPSStandIn::connections() const { return state->connections; }
int HTTPSStandIn::closedByPeer() const { return state->closedByPeer; }

const std::string& HTTPSStandIn::authorityFile() { return authority().ca; }

std::shared_ptr<platform::TLSClientContext> HTTPSStandIn::trustingContext() {
    auto context = platform::TLSClientContext::make();
    if (!context) return nullptr;
    error_code ignored;
    (*context)->impl().context.load_verify_file(authority().ca, ignored);
    return *context;
}

}  // namespace velkin::testing
