/*
 * Plays one IRC client over a blocking TCP connect and an asynchronous read chain on the caller's
 * loop. The read handler appends complete lines to a shared store, and the waits run the loop
 * while searching that store from a cursor that moves forward past whatever matched. `connect` has
 * to succeed in opening the socket before anything else is sent, since writes are dropped while
 * the stream is not open. `join` and the registration steps are a write followed by such a wait,
 * so they also move the cursor.
 */
#include "support/IRCTestUser.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/AsioLoop.h"

namespace velkin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct IRCTestUser::Impl {
    // Shared with the pending read, which Asio may complete after the user is gone.
    struct Stream {
        explicit Stream(platform::Loop& loop) : socket(platform::asioContext(loop)) {}
        tcp::socket socket;
        asio::streambuf input;
        std::vector<std::string> lines;
        // Set by `connect`, cleared by a read error or `quit`. It gates writes and also ends a
        // running wait early.
        bool open = false;

        // Sends text and line ending in one blocking write. A failed write leaves `open` as it is;
        // a lost connection is noticed by the pending read instead.
        void write(std::string_view line) {
            if (!open) return;
            std::string bytes(line);
            bytes += "\r\n";
            boost::system::error_code ignored;
            asio::write(socket, asio::buffer(bytes), ignored);
        }
    };

    explicit Impl(platform::Loop& loop) : loop(loop), stream(std::make_shared<Stream>(loop)) {}

    platform::Loop& loop;
    std::shared_ptr<Stream> stream;
    // Refers into `*stream`, so it must stay declared after `stream`: members are initialised in
    // declaration order.
    std::vector<std::string>& lines = stream->lines;
    std::size_t cursor = 0;  // lines before it were waited past

    void write(std::string_view line) { stream->write(line); }

    // Static, with the stream passed in, so that the handler keeps only the `Stream` alive and
    // never touches an `Impl` that may be gone.
    static void read(const std::shared_ptr<Stream>& stream) {
        // `size` counts the bytes up to and including the first newline, but more may already be
        // buffered. With "PING x\r\n:a" in `input`, `size` is 8 and ":a" stays for the next read,
        // which is why only `size` bytes are consumed.
        asio::async_read_until(stream->socket, stream->input, "\n",
                               [stream](const boost::system::error_code& error, std::size_t size) {
                                   if (error) {
                                       stream->open = false;
                                       return;
                                   }
                                   auto& input = stream->input;
                                   std::string line(asio::buffers_begin(input.data()),
                                                    asio::buffers_begin(input.data()) + size);
                                   input.consume(size);
                                   while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                                   // "PING :abc" is answered with "PONG :abc". This has to come
                                   // before the line is moved into `lines`, where the PING is
                                   // stored as well.
                                   if (line.starts_with("PING ")) stream->write("PONG " + line.substr(5));
                                   stream->lines.push_back(std::move(line));
                                   read(stream);
                               });
    }

    std::optional<std::size_t> find(const std::function<bool(std::string_view)>& match,
                                     std::chrono::milliseconds limit) {
        std::optional<std::size_t> found;
        // Kept outside the predicate, which the loop evaluates repeatedly, so that a line is
        // handed to `match` once per search.
        std::size_t scanned = cursor;
        loop.runUntil(
            [&] {
                for (; scanned < lines.size() && !found; ++scanned)
                    if (match(lines[scanned])) found = scanned;
                return found.has_value() || !stream->open;
            },
            limit);
        if (!found) {
            // A closed socket may still have delivered the line just before closing.
            for (; scanned < lines.size() && !found; ++scanned)
                if (match(lines[scanned])) found = scanned;
        }
        // A match at index 4 makes the next search start at 5. Without a match the cursor stays,
        // and a later wait sees the same lines again.
        if (found) cursor = *found + 1;
        return found;
    }
};

IRCTestUser::IRCTestUser(platform::Loop& loop, Options options)
    : options(std::move(options)), impl(std::make_unique<Impl>(loop)) {}

// Closing ends the outstanding read with an error; its handler still owns the stream and does not
// start another read.
IRCTestUser::~IRCTestUser() {
    boost::system::error_code ignored;
    impl->stream->socket.close(ignored);
}

// `limit` bounds each wait separately, not the TCP connect, so requesting capabilities allows up
// to two such spans.
bool IRCTestUser::connect(std::uint16_t port, std::chrono::milliseconds limit) {
    boost::system::error_code error;
    impl->stream->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
    if (error) return false;
    impl->stream->open = true;
    Impl::read(impl->stream);
    // Sent ahead of NICK and USER because a server that supports capability negotiation holds
    // registration open from here until CAP END.
    if (!options.capabilities.empty()) impl->write("CAP REQ :" + options.capabilities);
    impl->write("NICK " + options.nick);
    impl->write("USER " + options.username + " 0 * :" + options.realName);
    if (!options.capabilities.empty()) {
        auto answer = waitForMessage(
            [](const model::IRCMessage& m) {
                // In "CAP * ACK :echo-message" the first parameter is the client's name or "*", so
                // the verdict is the second.
                return m.command == "CAP" && m.parameters.size() >= 2 &&
                       (m.parameters[1] == "ACK" || m.parameters[1] == "NAK");
            },
            limit);
        if (!answer || answer->parameters[1] != "ACK") return false;
        impl->write("CAP END");
    }
    return waitForMessage([](const model::IRCMessage& m) { return m.command == "001"; }, limit).has_value();
}

// The wait passes over the JOIN echo and the names list, so a later wait cannot find them; they
// remain in `lines()`.
bool IRCTestUser::join(std::string_view channel, std::optional<std::string_view> key,
                       std::chrono::milliseconds limit) {
    std::string line = "JOIN " + std::string(channel);
    if (key) line += " :" + std::string(*key);
    impl->write(line);
    auto answer = waitForMessage(
        [&](const model::IRCMessage& m) {
            // A numeric reply carries the client's nick first and the channel second, as in "366
            // peer #room :End". The channel is compared byte for byte, so the spelling must match
            // the server's.
            if (m.parameters.size() < 2) return false;
            // 366 ends the names list of a join; 4xx/5xx naming the channel refuses it.
            bool ofChannel = m.parameters[1] == channel;
            return ofChannel && (m.command == "366" || m.command.starts_with('4') || m.command.starts_with('5'));
        },
        limit);
    return answer && answer->command == "366";
}

void IRCTestUser::send(std::string_view line) { impl->write(line); }

void IRCTestUser::say(std::string_view target, std::string_view text) {
    impl->write("PRIVMSG " + std::string(target) + " :" + std::string(text));
}

// Does not wait for the server's answer. `open` is cleared here rather than by the read handler,
// so `connected()` is false on return.
void IRCTestUser::quit() {
    impl->write("QUIT :bye");
    boost::system::error_code ignored;
    impl->stream->socket.shutdown(tcp::socket::shutdown_both, ignored);
    impl->stream->socket.close(ignored);
    impl->stream->open = false;
}

std::optional<std::string> IRCTestUser::waitForLine(const std::function<bool(std::string_view)>& match,
                                                    std::chrono::milliseconds limit) {
    auto index = impl->find(match, limit);
    if (!index) return std::nullopt;
    // Returned as a copy, because later reads append to the vector and may move its strings.
    return impl->lines[*index];
}

// Lines that do not parse are skipped. `find` yields only an index, so the matching line is parsed
// a second time for the result.
std::optional<model::IRCMessage> IRCTestUser::waitForMessage(const std::function<bool(const model::IRCMessage&)>& match,
                                                           std::chrono::milliseconds limit) {
    auto index = impl->find(
        [&](std::string_view line) {
            auto message = model::IRCMessage::parse(line);
            return message && match(*message);
        },
        limit);
    if (!index) return std::nullopt;
    return model::IRCMessage::parse(impl->lines[*index]);
}

// A close by the server shows only once the loop has run the read handler.
bool IRCTestUser::connected() const { return impl->stream->open; }
// A live view: running the loop can append to it and invalidate iterators and element references.
const std::vector<std::string>& IRCTestUser::lines() const { return impl->lines; }

}  // namespace velkin::testing
