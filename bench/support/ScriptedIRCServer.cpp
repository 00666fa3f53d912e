/*
 * Plays an IRC server on loopback for any number of clients, with synthetic members and canned
 * replies. One thread polls the sockets, parses lines and appends answers to each connection's
 * output, which is sent as far as the socket takes it. Benchmark threads read counters, queue
 * bytes or answer held requests under the same mutex, then write to a pipe to wake the poll.
 * Connections stay in the vector after closing, so an index keeps naming the same client.
 */
#include "bench/support/ScriptedIRCServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace velkin::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view serverName = "scale.server";

// The command is in upper case after parsing, and a trailing parameter has lost its colon.
struct ClientLine {
    std::string command;
    std::vector<std::string> parameters;
};

// The client's own lines: no tags or prefix expected, but both are skipped.
ClientLine parse(std::string_view text) {
    ClientLine line;
    // With no space left the text becomes empty, so a line of tags alone gives an empty command,
    // which handle() ignores.
    auto skipWord = [&] {
        auto space = text.find(' ');
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    };
    if (text.starts_with('@')) skipWord();
    if (text.starts_with(':')) skipWord();
    bool first = true;
    // "join #c :hello there" gives the command JOIN with the parameters "#c" and "hello there".
    while (!text.empty()) {
        // A colon starts the trailing parameter only after the command; it takes the rest of the
        // line, spaces included, and may be empty.
        if (!first && text.starts_with(':')) {
            line.parameters.emplace_back(text.substr(1));
            break;
        }
        auto space = text.find(' ');
        auto word = text.substr(0, space);
        // Repeated spaces produce empty words, which are not parameters.
        if (!word.empty()) {
            if (first) line.command = std::string(word);
            else line.parameters.emplace_back(word);
            first = false;
        }
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    // toupper is undefined for negative values, which a plain char may hold; hence the cast to
    // unsigned.
    for (auto& c : line.command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return line;
}

// Empty parts are dropped: "a,,b," gives "a" and "b".
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    while (!text.empty()) {
        auto at = text.find(separator);
        if (at != 0) parts.emplace_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return parts;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every tenth member an operator, every fourth voiced, some both, as RosterBench has them.
std::string prefixOf(std::size_t index) {
    // Index 0 and 20 give "@+", 10 gives "@", 4 gives "+" and 1 gives nothing.
    std::string prefix;
    if (index % 10 == 0) prefix += '@';
    if (index % 4 == 0) prefix += '+';
    return prefix;
}

}  // namespace

// Options, listener, pipe and port are set before the thread starts and are read without the lock.
// From `connections` on, the fields belong to `mutex`; the handlers below expect their caller to
// hold it.
struct ScriptedIRCServer::Impl {
    struct Connection {
        int fd = -1;
        std::size_t index = 0;  // in accept order
        // Received bytes not yet handled; between turns this is at most an unfinished line.
        std::string input;
        std::string output;
        std::size_t written = 0;  // of `output`
        std::string nick;
        bool gotUser = false;
        // Set by CAP LS and cleared by CAP END; meanwhile the welcome is held back.
        bool negotiating = false;
        bool registered = false;
        bool closed = false;
        std::set<std::string> capabilities;
        // The last parameter of each PONG, where roundTrip() looks for its token.
        std::set<std::string> pongs;
    };

    Options options;
    int listener = -1;
    // The loop reads end 0; other threads write to end 1.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread thread;
    // Atomic because the loop tests it without holding the mutex.
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Connection>> connections;
    std::size_t registered = 0;
    std::size_t joined = 0;
    std::size_t lines = 0;
    std::size_t whoCount = 0;
    // Keys are the connection index and the lower-case nick, as in "3 bob", so two connections
    // watching one nick count as two.
    std::set<std::string> monitored;
    std::vector<HeldRequest> heldJoins;
    std::vector<HeldRequest> heldWho;
    std::uint64_t nextToken = 0;

    // The pipe does not block. If it is full the write fails, but the bytes already in it wake the
    // poll just as well.
    void wakeUp() const {
        char byte = 1;
        (void)::write(wake[1], &byte, 1);
    }

    void run() {
        std::vector<pollfd> fds;
        // Entry i here belongs to fds[i + 2], after the listener and the pipe. The plain pointers
        // survive growth of `connections`, since its elements are separately allocated and are not
        // erased.
        std::vector<Connection*> polled;
        char buffer[65536];
        while (!stopping.load()) {
            fds.clear();
            polled.clear();
            fds.push_back({listener, POLLIN, 0});
            fds.push_back({wake[0], POLLIN, 0});
            {
                std::lock_guard lock(mutex);
                for (auto& connection : connections) {
                    if (connection->closed) continue;
                    short events = POLLIN;
                    // Asked for only while output waits: an idle socket is nearly always writable
                    // and would make poll return at once.
                    if (connection->written < connection->output.size()) events |= POLLOUT;
                    fds.push_back({connection->fd, events, 0});
                    polled.push_back(connection.get());
                }
            }
            // The mutex is free during the wait, so other threads can queue output. The 50 ms
            // limit also bounds how long a stop or queued output can go unnoticed without a
            // wake-up byte.
            if (::poll(fds.data(), fds.size(), 50) < 0) continue;
            std::lock_guard lock(mutex);
            // Emptied completely, or the pipe would stay readable and the loop would spin.
            if (fds[1].revents & POLLIN) {
                while (::read(wake[0], buffer, sizeof buffer) > 0) {
                }
            }
            // New connections are not in `polled` yet; they get their first read in the next turn.
            if (fds[0].revents & POLLIN) accept();
            for (std::size_t i = 0; i < polled.size(); ++i) {
                auto& connection = *polled[i];
                const auto revents = fds[i + 2].revents;
                // poll reports POLLHUP and POLLERR unasked; the read below then tells how the
                // connection ended.
                if (revents & (POLLIN | POLLHUP | POLLERR)) {
                    // Bounded per turn, so that one busy connection cannot starve the rest.
                    for (int reads = 0; reads < 16; ++reads) {
                        // Sixteen reads of 64 KiB make at most 1 MiB per turn; anything left keeps
                        // the socket readable for the next poll.
                        auto count = ::read(connection.fd, buffer, sizeof buffer);
                        if (count > 0) {
                            connection.input.append(buffer, static_cast<std::size_t>(count));
                            continue;
                        }
                        // Zero means the client has ended its side. An empty socket or an
                        // interrupted read only ends this turn's reading.
                        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) close(connection);
                        break;
                    }
                    // Runs even if the reads just closed the connection, so lines that came before
                    // the end still count.
                    handleInput(connection);
                }
                flush(connection);
            }
            // Output queued while handling may go out at once.
            for (auto* connection : polled) flush(*connection);
            // Sent every turn, after timeouts too; waitFor() tests its own condition again.
            changed.notify_all();
        }
    }

    void accept() {
        // Takes all waiting clients; the listener does not block, so an empty queue ends the loop.
        while (true) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            // Taken before the push, so it equals the connection's position in the vector, the
            // number the public calls use.
            connection->index = connections.size();
            connections.push_back(std::move(connection));
        }
    }

    // Can be called twice, as after QUIT and again in the destructor: the flag keeps a descriptor
    // number that may have been reused from being closed.
    void close(Connection& connection) {
        if (connection.closed) return;
        connection.closed = true;
        ::close(connection.fd);
        connection.fd = -1;
    }

    // Sends until the socket is full; the rest waits for POLLOUT in a later turn.
    void flush(Connection& connection) {
        while (!connection.closed && connection.written < connection.output.size()) {
            // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
            // that would end the benchmark.
            auto count = ::send(connection.fd, connection.output.data() + connection.written,
                                connection.output.size() - connection.written, MSG_NOSIGNAL);
            if (count <= 0) {
                if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(connection);
                break;
            }
            connection.written += static_cast<std::size_t>(count);
        }
        if (connection.written == connection.output.size()) {
            connection.output.clear();
            connection.written = 0;
        } else if (connection.written > (1u << 20) && connection.written * 2 > connection.output.size()) {
            // Drops the sent part only once it exceeds 1 MiB and half the buffer. With 3 of 5 MiB
            // sent, 2 MiB are moved; erasing after every send would move a long backlog again and
            // again.
            connection.output.erase(0, connection.written);
            connection.written = 0;
        }
    }

    // "PING a\r\nPI" handles one line and leaves "PI" for the next read. The handled part is
    // erased once at the end, so the views stay valid and many short lines do not shift the buffer
    // each time.
    void handleInput(Connection& connection) {
        std::size_t start = 0;
        while (true) {
            auto end = connection.input.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view text(connection.input.data() + start, end - start);
            if (text.ends_with('\r')) text.remove_suffix(1);
            ++lines;
            handle(connection, parse(text));
            start = end + 1;
        }
        connection.input.erase(0, start);
    }

    // Numerics address the client by nick, or by "*" while it has none.
    void reply(Connection& connection, std::string_view numeric, std::string_view rest) {
        connection.output += ':';
        connection.output += serverName;
        connection.output += ' ';
        connection.output += numeric;
        connection.output += ' ';
        connection.output += connection.nick.empty() ? "*" : connection.nick;
        connection.output += ' ';
        connection.output += rest;
        connection.output += "\r\n";
    }

    // NICK, USER and CAP END each call this, since any of them may come last. The `registered`
    // flag limits the welcome and the count to once per connection.
    void welcomeWhenReady(Connection& connection) {
        if (connection.registered || connection.nick.empty() || !connection.gotUser || connection.negotiating) return;
        connection.registered = true;
        ++registered;
        reply(connection, "001", ":Welcome to ScaleNet " + connection.nick);
        reply(connection, "002", ":Your host is scale.server");
        reply(connection, "003", ":This server was created today");
        reply(connection, "004", "scale.server scale-1 iosw beIiklmnopstv");
        reply(connection, "005", options.isupport + " :are supported by this server");
        reply(connection, "422", ":MOTD File is missing");
    }

    // Commands without a branch here get no answer. Replies are only appended to the output; the
    // loop sends them.
    void handle(Connection& connection, const ClientLine& line) {
        const std::size_t index = connection.index;
        const auto& p = line.parameters;
        const auto& command = line.command;
        if (command == "CAP") {
            const std::string sub = p.empty() ? std::string() : p[0];
            if (sub == "LS") {
                // A client that skips CAP is welcomed as soon as NICK and USER are in.
                connection.negotiating = true;
                connection.output += ":scale.server CAP * LS :" + options.capabilities + "\r\n";
            } else if (sub == "REQ" && p.size() >= 2) {
                for (auto& name : split(p[1], ' ')) connection.capabilities.insert(name);
                connection.output += ":scale.server CAP " + (connection.nick.empty() ? "*" : connection.nick) +
                                     " ACK :" + p[1] + "\r\n";
            } else if (sub == "END") {
                connection.negotiating = false;
                welcomeWhenReady(connection);
            }
        } else if (command == "NICK" && !p.empty()) {
            // The announcement needs the old nick in its mask, so it comes before the assignment.
            if (connection.registered)
                connection.output += ":" + userMask(connection.nick) + " NICK :" + p[0] + "\r\n";
            connection.nick = p[0];
            welcomeWhenReady(connection);
        } else if (command == "USER") {
            connection.gotUser = true;
            welcomeWhenReady(connection);
        } else if (command == "PING") {
            connection.output += ":scale.server PONG scale.server :" + (p.empty() ? std::string() : p.back()) + "\r\n";
        } else if (command == "PONG") {
            if (!p.empty()) connection.pongs.insert(p.back());
        } else if (command == "JOIN" && !p.empty()) {
            for (auto& channel : split(p[0], ',')) {
                // One request per channel: "JOIN #a,#b" is held as "JOIN #a" and "JOIN #b".
                // answerJoin() relies on this exact form.
                HeldRequest request{index, "JOIN " + channel};
                if (options.holdJoins) heldJoins.push_back(std::move(request));
                else join(connection, channel);
            }
        } else if (command == "NAMES" && !p.empty()) {
            for (auto& channel : split(p[0], ',')) names(connection, channel);
        } else if (command == "WHO" && !p.empty()) {
            // Counted on arrival, whether held or answered at once.
            ++whoCount;
            // Rebuilds a line that answerWho() can parse again later.
            std::string joined = "WHO";
            for (const auto& parameter : p) joined += " " + parameter;
            if (options.holdWho) heldWho.push_back({index, std::move(joined)});
            else who(connection, line);
        } else if (command == "MONITOR" && !p.empty()) {
            monitor(connection, p);
        } else if (command == "MODE" && p.size() == 1 && p[0].starts_with('#')) {
            // Only the query for a channel's modes is answered; a MODE with further parameters
            // falls through.
            reply(connection, "324", p[0] + " +nt");
            reply(connection, "329", p[0] + " 1700000000");
        } else if (command == "PART" && !p.empty()) {
            for (auto& channel : split(p[0], ','))
                connection.output += ":" + userMask(connection.nick) + " PART " + channel + "\r\n";
        } else if (command == "WHOIS" && !p.empty()) {
            reply(connection, "318", p.back() + " :End of /WHOIS list.");
        } else if (command == "LIST") {
            reply(connection, "323", ":End of /LIST");
        } else if (command == "QUIT") {
            connection.output += "ERROR :Closing link\r\n";
            // close() makes later flushes do nothing, so the farewell has to go out first.
            flush(connection);
            close(connection);
        }
    }

    // The callback runs with the mutex held, on the loop's thread or on that of answerJoin() or
    // answerWho(). It must not call the server's locking methods, as the mutex is not recursive.
    std::vector<std::string> membersOf(const std::string& channel) const {
        return options.members ? options.members(channel) : std::vector<std::string>{};
    }

    // The client's own JOIN comes before the names, the order in which a real server confirms a
    // join.
    void join(Connection& connection, const std::string& channel) {
        connection.output += ":" + userMask(connection.nick) + " JOIN " + channel + "\r\n";
        names(connection, channel);
        ++joined;
    }

    void names(Connection& connection, const std::string& channel) {
        const bool userhost = connection.capabilities.contains("userhost-in-names");
        const auto members = membersOf(channel);
        const std::string head = "= " + channel + " :";
        // The client itself opens the list, without a prefix.
        std::string list = connection.nick;
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::string entry = prefixOf(i) + (userhost ? userMask(members[i]) : members[i]);
            // Keeps replies within IRC's 512-byte lines, with room for the head. A list of 390
            // bytes and an entry of 20 make 410, so the list is sent and the entry starts the next
            // one.
            if (list.size() + entry.size() > 400) {
                reply(connection, "353", head + list);
                list.clear();
            }
            if (!list.empty()) list += ' ';
            list += entry;
        }
        reply(connection, "353", head + list);
        reply(connection, "366", channel + " :End of /NAMES list.");
    }

    // WHOX fields in the order servers write them, whatever order they were asked in.
    void whoEntry(Connection& connection, const std::string& fields, const std::string& token,
                  const std::string& channel, const std::string& nick, std::size_t index) {
        const std::string user = "~" + nick;
        const std::string host = nick + ".users.scale";
        // "H" means present; the prefix follows from the same index as in names(), so both replies
        // agree on a member's status.
        const std::string flags = "H" + prefixOf(index);
        // Without a field list this is a plain WHO, answered by 352 instead of 354.
        if (fields.empty()) {
            reply(connection, "352", channel + " " + user + " " + host + " scale.server " + nick + " " + flags +
                                         " :0 Synthetic " + nick);
            return;
        }
        std::string text;
        auto add = [&](std::string_view value) {
            if (!text.empty()) text += ' ';
            text += value;
        };
        // Asked for "ant" with token 42, member "bob" at index 3 gives "42 bob bob": token, nick,
        // account. At index 1 the account is "0".
        for (char field : std::string_view("tcuihsnfdlaor")) {
            if (fields.find(field) == std::string::npos) continue;
            switch (field) {
                case 't': add(token); break;
                case 'c': add(channel); break;
                case 'u': add(user); break;
                case 'i': add("255.255.255.255"); break;
                case 'h': add(host); break;
                case 's': add(serverName); break;
                case 'n': add(nick); break;
                case 'f': add(flags); break;
                case 'd': add("0"); break;
                case 'l': add("0"); break;
                // Every third member is logged in under its own nick; "0" stands for no account.
                case 'a': add(index % 3 == 0 ? nick : "0"); break;
                case 'o': add("0"); break;
                case 'r': add(":Synthetic " + nick); break;
            }
        }
        reply(connection, "354", text);
    }

    void who(Connection& connection, const ClientLine& line) {
        const auto& p = line.parameters;
        const std::string& target = p[0];
        std::string fields, token;
        if (p.size() >= 2 && p[1].starts_with('%')) {
            auto comma = p[1].find(',');
            // In "%tna,7" the comma is at 4, so the three characters from 1 give "tna" and the
            // token is "7". Without a comma the fields run to the end and the token stays empty.
            fields = p[1].substr(1, comma == std::string::npos ? std::string::npos : comma - 1);
            if (comma != std::string::npos) token = p[1].substr(comma + 1);
        }
        if (target.starts_with('#')) {
            const auto members = membersOf(target);
            // Index 1 gives the client neither prefix nor account, in line with its bare nick in
            // names().
            whoEntry(connection, fields, token, target, connection.nick, 1);
            for (std::size_t i = 0; i < members.size(); ++i) whoEntry(connection, fields, token, target, members[i], i);
        } else {
            // A target that is not a channel is taken as a nick and always found, with "*" for the
            // channel.
            whoEntry(connection, fields, token, "*", target, 1);
        }
        reply(connection, "315", target + " :End of /WHO list.");
    }

    void monitor(Connection& connection, const std::vector<std::string>& p) {
        const std::string& operation = p[0];
        if (operation == "C") {
            monitored.clear();
            return;
        }
        if (p.size() < 2 || (operation != "+" && operation != "-")) return;
        const auto nicks = split(p[1], ',');
        if (operation == "-") {
            for (const auto& nick : nicks) monitored.erase(std::to_string(connection.index) + " " + lower(nick));
            return;
        }
        std::string list;
        // An empty list sends nothing, so the last call is harmless when no nick was given.
        auto send = [&] {
            if (!list.empty()) reply(connection, options.monitorOnline ? "730" : "731", ":" + list);
            list.clear();
        };
        for (const auto& nick : nicks) {
            // A nick added twice is stored once, but is listed in the reply each time.
            monitored.insert(std::to_string(connection.index) + " " + lower(nick));
            std::string entry = options.monitorOnline ? userMask(nick) : nick;
            if (list.size() + entry.size() > 400) send();
            if (!list.empty()) list += ',';
            list += entry;
        }
        send();
    }
};

ScriptedIRCServer::ScriptedIRCServer(Options options) : impl(std::make_unique<Impl>()) {
    impl->options = std::move(options);
    impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Loopback only. The port stays 0 from the zeroed address, so the system picks a free one,
    // which getsockname reads back below.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(impl->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(impl->listener, 4096);
    socklen_t length = sizeof address;
    ::getsockname(impl->listener, reinterpret_cast<sockaddr*>(&address), &length);
    impl->port = ntohs(address.sin_port);
    // poll skips negative descriptors, so without the pipe the loop still runs and notices changes
    // at its 50 ms timeout.
    if (::pipe2(impl->wake, O_NONBLOCK | O_CLOEXEC) != 0) impl->wake[0] = impl->wake[1] = -1;
    // Started last, because the thread reads the fields above without a lock.
    impl->thread = std::thread([this] { impl->run(); });
}

ScriptedIRCServer::~ScriptedIRCServer() {
    // The flag goes before the wake-up, so the woken loop sees it. Descriptors are closed only
    // after the join, when nothing polls them any more.
    impl->stopping = true;
    impl->wakeUp();
    impl->thread.join();
    for (auto& connection : impl->connections) impl->close(*connection);
    ::close(impl->listener);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
}

// Needs no lock: the port is fixed before the thread starts.
std::uint16_t ScriptedIRCServer::port() const { return impl->port; }

std::string ScriptedIRCServer::userMask(const std::string& nick) { return nick + "!~" + nick + "@" + nick + ".users.scale"; }

// Counts every accepted connection, the closed ones too.
std::size_t ScriptedIRCServer::connectionCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->connections.size();
}

std::size_t ScriptedIRCServer::registeredCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->registered;
}

std::string ScriptedIRCServer::nickOf(std::size_t connection) const {
    std::lock_guard lock(impl->mutex);
    return connection < impl->connections.size() ? impl->connections[connection]->nick : std::string();
}

// A held join counts only once it has been answered.
std::size_t ScriptedIRCServer::joinedCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->joined;
}

std::size_t ScriptedIRCServer::linesReceived() const {
    std::lock_guard lock(impl->mutex);
    return impl->lines;
}

std::size_t ScriptedIRCServer::whoRequests() const {
    std::lock_guard lock(impl->mutex);
    return impl->whoCount;
}

std::size_t ScriptedIRCServer::monitoredCount() const {
    std::lock_guard lock(impl->mutex);
    return impl->monitored.size();
}

// The condition is called without the mutex, because it may itself use the locking getters. A
// change between the test and the wait would miss its notification, so each wait ends after 50 ms;
// the limit can be overrun by about that much.
bool ScriptedIRCServer::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::unique_lock lock(impl->mutex);
        impl->changed.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
}

// Bytes go out as given, so the caller supplies the line endings. A closed or unknown connection
// is ignored without notice.
void ScriptedIRCServer::send(std::size_t connection, std::string bytes) {
    {
        std::lock_guard lock(impl->mutex);
        if (connection >= impl->connections.size() || impl->connections[connection]->closed) return;
        impl->connections[connection]->output += bytes;
    }
    impl->wakeUp();
}

// The PING follows everything queued before it, so its PONG shows that a client answering in order
// has read all of that. Tokens are numbered, so an earlier PONG cannot match. On a closed
// connection this waits out the limit and returns false.
bool ScriptedIRCServer::roundTrip(std::size_t connection, std::chrono::milliseconds limit) {
    std::string token;
    {
        std::lock_guard lock(impl->mutex);
        token = "round-trip-" + std::to_string(++impl->nextToken);
    }
    send(connection, "PING :" + token + "\r\n");
    return waitFor(
        [&] {
            std::lock_guard lock(impl->mutex);
            if (connection >= impl->connections.size()) return false;
            return impl->connections[connection]->pongs.contains(token);
        },
        limit);
}

// Empties the queue, so each held request is handed out once.
std::vector<ScriptedIRCServer::HeldRequest> ScriptedIRCServer::takeHeldJoins() {
    std::lock_guard lock(impl->mutex);
    return std::exchange(impl->heldJoins, {});
}

std::vector<ScriptedIRCServer::HeldRequest> ScriptedIRCServer::takeHeldWho() {
    std::lock_guard lock(impl->mutex);
    return std::exchange(impl->heldWho, {});
}

void ScriptedIRCServer::answerJoin(const HeldRequest& request) {
    {
        std::lock_guard lock(impl->mutex);
        if (request.connection >= impl->connections.size()) return;
        // Skips the five characters of "JOIN ". The reply is built on the caller's thread, and the
        // loop sends it after the wake-up.
        impl->join(*impl->connections[request.connection], request.line.substr(5));
    }
    impl->wakeUp();
}

void ScriptedIRCServer::answerWho(const HeldRequest& request) {
    {
        std::lock_guard lock(impl->mutex);
        if (request.connection >= impl->connections.size()) return;
        // Parsing the held line again gives who() the same input as an immediate answer.
        impl->who(*impl->connections[request.connection], parse(request.line));
    }
    impl->wakeUp();
}

}  // namespace velkin::bench
