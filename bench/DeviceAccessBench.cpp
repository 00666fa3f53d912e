// Device requests over TLS against the real `velkin serve`: every request is a new
// connection with a full handshake (the device listener serves one request per
// connection), GET "/v2/state" with a paired device's token, from 1 and then 32 clients
// (spread over eight loopback addresses, as the daemon shares connections out per host).
// Prints requests per second, latency p50/p99 and the daemon's CPU time per request; then
// the daemon's CPU per handshake by the one group the client offers, for a device's whole
// handshake and for a replayed ClientHello; then the resident memory of --places
// connections on their way to authorization (default 1,000) by what their peers sent.
//
// With --flood instead: how many of a device's requests are answered while connections
// that never send a byte are opened at a steady rate from the device's own address, or
// from eight other hosts of its /24, the device's link stood in for by a relay that delays
// every byte by half of --round-trip (default 150 ms).
//
// With --flood --matrix instead: the same question over a matrix of cells, each a few
// seconds: devices (1; 5 and 16 in one /24; 5 behind one address), each keeping one long poll
// and asking GET "/v2/state" once a second, retrying 0.2 s after a failure, × where the flood
// comes from (the device's own address, one host of another /24, 8 hosts of its /24, 16, 64
// or 128 other /24s, the /48s of one IPv6 /42) × its rate × its kind (idle TCP connections,
// TLS handshakes stalled after a record's first bytes, or a replayed ClientHello offering
// one group: "hello-X25519", "hello-ffdhe8192", any OpenSSL group name) × the devices' round
// trip × the daemon's hard open-file limit (a daemon of its own per limit). The matrix has
// three parts (`matrixParts`): floods spread over networks, one host at 2,000 to 20,000 a
// second, and replayed hellos; `--parts` picks some, and a list given as an option replaces
// that list in every part. It runs in a network namespace of its own (root), where loopback
// carries the IPv6 addresses, and the daemon listens on "::". Prints per cell the share of
// requests answered (within six tries), the share answered within three, and the daemon's
// peak resident memory, peak open descriptors and CPU over the cell.
//
// With --polls N instead: one device keeping N long polls (GET "/v2/sync" with the newest
// cursor) open for --seconds, polling again at once after a reply and after a 503 once its
// Retry-After has passed, as a client does; prints the requests it made and the daemon's CPU.
//
// Usage: DeviceAccessBench [--daemon PATH] [--seconds N] [--handshakes N] [--places N]
//          [--flood [--round-trip MS] [--rates R,R,...] | --polls N]
//        DeviceAccessBench --flood --matrix [--daemon PATH] [--cell-seconds S] [--tries N] [--parts spread,onehost,hellos]
//          [--devices 1,5,16,5addr] [--sources own,host1,host8,net16,net64,net128,v6] [--rates R,...]
//          [--kinds idle,tls,hello-GROUP] [--round-trips MS,...] [--limits default,1024,512,300]

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <cstring>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "core/platform/Crypto.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Connects to 127.0.0.1 from `source` (host order); -1 when the connection failed. Without
// waiting, the socket is returned at once, its connection still under way.
enum class Wait { yes, no };
int connectFrom(int port, std::uint32_t source, Wait wait = Wait::yes) {
    int fd = ::socket(AF_INET, SOCK_STREAM | (wait == Wait::no ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        (wait == Wait::yes || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects to 127.0.0.1 from 127.0.0.`host`: the daemon shares its connections out per
// host, so the clients of a run come from several.
int connectTo(int port, int host = 1) {
    return connectFrom(port, INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
}

std::string plainExchange(int port, const std::string& request) {
    int fd = connectTo(port);
    if (fd < 0) return {};
    (void)::write(fd, request.data(), request.size());
    std::string reply;
    char buffer[8192];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return reply;
}

std::string bodyOf(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The first flight of a TLS 1.3 client offering only `group` (an OpenSSL group name,
// "X25519", "P-256", "ffdhe8192"): the ClientHello record with its key share, as a flood
// replays it to every connection at no cost of its own.
std::string clientHelloOffering(const std::string& group, const std::string& serverName) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    if (SSL_CTX_set1_groups_list(context, group.c_str()) != 1) {
        SSL_CTX_free(context);
        return {};
    }
    SSL* ssl = SSL_new(context);
    BIO *inner = nullptr, *outer = nullptr;
    BIO_new_bio_pair(&inner, 0, &outer, 0);
    SSL_set_bio(ssl, inner, inner);
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_connect(ssl);
    std::string hello(static_cast<std::size_t>(BIO_ctrl_pending(outer)), '\0');
    BIO_read(outer, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    BIO_free(outer);
    SSL_CTX_free(context);
    ERR_clear_error();
    return hello;
}

// One device: a client context that trusts only the bouncer's certificate.
// A long poll from the cursor, or without one the newest cursor at once.
std::string syncRequest(const std::string& token, const std::string& cursor) {
    return "GET /v2/sync" + (cursor.empty() ? std::string() : "?cursor=" + cursor) +
           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// The cursor a sync reply carries; empty for any other reply.
std::string cursorOf(const std::string& reply) {
    boost::system::error_code error;
    auto value = boost::json::parse(bodyOf(reply), error);
    if (error || !value.is_object() || !value.as_object().contains("cursor")) return std::string();
    return std::string(value.at("cursor").as_string());
}

struct Device {
    SSL_CTX* context = nullptr;
    std::string serverName;
    int port = 0;

    std::string request(const std::string& bytes, int host = 1) const {
        return requestOn(bytes, connectTo(port, host));
    }

    // One exchange on a connected socket, which it closes.
    std::string requestOn(const std::string& bytes, int fd) const {
        if (fd < 0) return {};
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        SSL_set1_host(ssl, serverName.c_str());
        std::string reply;
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
            char buffer[16384];
            int count;
            while ((count = SSL_read(ssl, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
        }
        SSL_free(ssl);
        ::close(fd);
        return reply;
    }
};

// A device's link: accepts on a loopback port and carries each connection on to the daemon
// from the device's address, every byte in either direction delayed by `oneWay`, the
// connection itself too (the daemon accepts it as the ClientHello arrives, as over a real
// link, where the client's handshake ACK carries it).
class DelayLink {
public:
    DelayLink(int daemonPort, std::uint32_t deviceAddress, std::chrono::milliseconds oneWay)
        : daemonPort(daemonPort), deviceAddress(deviceAddress), oneWay(oneWay) {
        listening = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listening, 16);
        socklen_t length = sizeof address;
        ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        linkPort = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptAll(); });
    }
    // Connections still being carried finish on their own.
    ~DelayLink() {
        ::shutdown(listening, SHUT_RDWR);
        ::close(listening);
        acceptor.join();
    }
    int port() const { return linkPort; }

private:
    struct Delayed {
        Clock::time_point due;
        std::string bytes;  // empty: the sender closed
    };

    void acceptAll() {
        for (;;) {
            int client = ::accept(listening, nullptr, nullptr);
            if (client < 0) return;
            std::thread([client, daemonPort = daemonPort, deviceAddress = deviceAddress, oneWay = oneWay] {
                carry(client, daemonPort, deviceAddress, oneWay);
            }).detach();
        }
    }

    static void carry(int client, int daemonPort, std::uint32_t deviceAddress, std::chrono::milliseconds oneWay) {
        auto opened = Clock::now();
        std::deque<Delayed> toDaemon, toClient;
        char buffer[16384];
        // The ClientHello is on its way meanwhile; it is read below.
        std::this_thread::sleep_until(opened + oneWay);
        int daemon = connectFrom(daemonPort, deviceAddress);
        bool clientOpen = true, daemonOpen = daemon >= 0;
        auto pass = [&](int from, bool& open, std::deque<Delayed>& queue, Clock::time_point arrived) {
            auto count = ::read(from, buffer, sizeof buffer);
            queue.push_back({arrived + oneWay, count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : ""});
            if (count <= 0) open = false;
        };
        auto deliver = [&](std::deque<Delayed>& queue, int to) {
            while (!queue.empty() && queue.front().due <= Clock::now()) {
                auto& next = queue.front();
                if (next.bytes.empty()) {
                    ::shutdown(to, SHUT_WR);
                } else {
                    (void)!::write(to, next.bytes.data(), next.bytes.size());
                }
                queue.pop_front();
            }
        };
        bool first = true;
        while ((clientOpen || !toDaemon.empty()) && (daemonOpen || !toClient.empty())) {
            pollfd fds[2] = {{client, static_cast<short>(clientOpen ? POLLIN : 0), 0},
                             {daemon, static_cast<short>(daemonOpen ? POLLIN : 0), 0}};
            auto next = Clock::now() + std::chrono::seconds(1);
            for (auto* queue : {&toDaemon, &toClient})
                if (!queue->empty()) next = std::min(next, queue->front().due);
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            ::poll(fds, 2, static_cast<int>(std::max<long>(0, wait)));
            if (clientOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
                pass(client, clientOpen, toDaemon, std::exchange(first, false) ? opened : Clock::now());
            if (daemonOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                pass(daemon, daemonOpen, toClient, Clock::now());
            deliver(toDaemon, daemon);
            deliver(toClient, client);
        }
        ::close(client);
        if (daemon >= 0) ::close(daemon);
    }

    int daemonPort;
    std::uint32_t deviceAddress;
    std::chrono::milliseconds oneWay;
    int listening = -1;
    int linkPort = 0;
    std::thread acceptor;
};

// Opens connections to the daemon at `perSecond` from `sources` in turn, never sending a
// byte, until stopped. Each stays open until the daemon closes it; the oldest beyond 512
// are closed here, long after the daemon, which holds at most 64, has closed them.
void floodConnections(int port, const std::vector<std::uint32_t>& sources, double perSecond,
                      const std::atomic<bool>& running) {
    std::deque<int> open;
    auto next = Clock::now();
    for (std::size_t i = 0; running.load(); ++i) {
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
        std::this_thread::sleep_until(next);
        // A connection the daemon's backlog cannot take yet is retried by the system.
        int fd = connectFrom(port, sources[i % sources.size()], Wait::no);
        if (fd >= 0) open.push_back(fd);
        while (open.size() > 512) {
            ::close(open.front());
            open.pop_front();
        }
    }
    for (int fd : open) ::close(fd);
}

void runFlood(const Device& device, const std::string& request, int seconds, std::chrono::milliseconds roundTrip,
              const std::vector<double>& rates) {
    // A peer the daemon closed may still be written to, by the link or the device.
    ::signal(SIGPIPE, SIG_IGN);
    // The attacker's connections and the link's stay open in the hundreds.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const std::uint32_t deviceAddress = (127u << 24) | (9u << 8) | 1u;  // 127.0.9.1
    std::vector<std::uint32_t> ownNetwork;
    for (std::uint32_t host = 2; host <= 9; ++host) ownNetwork.push_back((127u << 24) | (9u << 8) | host);
    struct Attack {
        const char* name;
        std::vector<std::uint32_t> sources;
    };
    const std::vector<Attack> attacks = {{"own address", {deviceAddress}}, {"8 hosts of its /24", ownNetwork}};
    DelayLink link(device.port, deviceAddress, roundTrip / 2);

    std::printf("A device on a %lld ms round trip, one request at a time with 100 ms between, %d s per run,\n"
                "while idle connections are opened at a steady rate\n",
                static_cast<long long>(roundTrip.count()), seconds);
    std::printf("%20s %10s %10s %10s %12s\n", "flood from", "conn/s", "requests", "answered", "p50 ms");
    for (const auto& attack : attacks) {
        for (double rate : rates) {
            std::atomic<bool> running{true};
            std::thread flood([&] { floodConnections(device.port, attack.sources, rate, running); });
            // The flood settles in first: it opens as many connections as there are places
            // (a slow one as many as it can within the daemon's 15 s lifetime).
            std::this_thread::sleep_for(std::chrono::duration<double>(1 + std::min(10.0, 64 / rate)));
            int requests = 0, answered = 0;
            std::vector<double> latencies;
            auto end = Clock::now() + std::chrono::seconds(seconds);
            while (Clock::now() < end) {
                auto begin = Clock::now();
                ++requests;
                if (device.requestOn(request, connectTo(link.port())).starts_with("HTTP/1.1 200")) {
                    ++answered;
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            running = false;
            flood.join();
            std::ranges::sort(latencies);
            std::printf("%20s %10.0f %10d %9.0f%% %12.0f\n", attack.name, rate, requests,
                        100.0 * answered / std::max(requests, 1),
                        latencies.empty() ? 0.0 : latencies[latencies.size() / 2]);
            std::fflush(stdout);
            // The daemon's lifetime of 15 s clears what the flood left.
            std::this_thread::sleep_for(std::chrono::seconds(16));
        }
    }
}


// The CPU time of all the process's threads, to the nanosecond (clock ticks are too coarse
// for a handshake).
double cpuSeconds(pid_t pid) {
    double nanoseconds = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream schedstat(it->path() / "schedstat");
        double onCPU = 0;
        if (schedstat >> onCPU) nanoseconds += onCPU;
    }
    return nanoseconds / 1e9;
}

// MARK: the matrix

struct MatrixOptions {
    std::vector<std::string> devices = {"1", "5", "16", "5addr"};
    std::vector<std::string> sources = {"own", "host8", "net16", "net64", "net128", "v6"};
    std::vector<double> rates = {10, 100, 400, 1000};
    std::vector<std::string> kinds = {"idle", "tls"};
    std::vector<int> roundTrips = {20, 150};
    // The daemon's hard open-file limit ("default": the bench's own, which the daemon raises
    // its soft limit to); each limit is a daemon of its own.
    std::vector<std::string> limits = {"default"};
    double cellSeconds = 1.5;
    // Tries a request gets before it counts as unanswered (3 s each, 0.2 s apart).
    int tries = 6;
};

// The matrix in parts, each the product of its lists: floods spread over many networks at
// the rates a table of places must outlast; one host as fast as a home line sends, under
// the open-file limits of containers and older systems and over a satellite's round trip;
// replayed ClientHellos by the group they offer, whose cost is the daemon's CPU, not its
// places. An option given on the command line replaces that list in every part.
struct MatrixPart {
    const char* name;
    MatrixOptions options;
};

std::vector<MatrixPart> matrixParts() {
    MatrixPart spread{"spread", {}};
    MatrixPart oneHost{"onehost", {}};
    oneHost.options.devices = {"1", "5", "5addr"};
    oneHost.options.sources = {"host1"};
    oneHost.options.rates = {2000, 5000, 10000, 20000};
    oneHost.options.kinds = {"idle"};
    oneHost.options.roundTrips = {20, 150, 600};
    oneHost.options.limits = {"default", "1024", "512", "300"};
    MatrixPart hellos{"hellos", {}};
    hellos.options.devices = {"1", "5", "5addr"};
    hellos.options.sources = {"host1", "net64"};
    hellos.options.rates = {20, 500, 2000};
    hellos.options.kinds = {"hello-X25519", "hello-P-256", "hello-ffdhe8192", "hello-ffdhe2048", "hello-P-521"};
    hellos.options.roundTrips = {150};
    return {spread, oneHost, hellos};
}

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The /48s of 2001:db8::/42 that the namespace's loopback carries, one address each.
constexpr int ipv6Sites = 64;
std::string siteText(int site) {
    char text[32];
    std::snprintf(text, sizeof text, "2001:db8:%x::1", site);
    return text;
}
in6_addr siteAddress(int site) {
    in6_addr address{};
    inet_pton(AF_INET6, siteText(site).c_str(), &address);
    return address;
}

bool enterNamespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (the matrix needs root)");
        return false;
    }
    std::string commands = "link set lo up\n";
    for (int site = 0; site < ipv6Sites; ++site)
        commands += "addr add " + siteText(site) + "/128 dev lo nodad\n";
    auto* batch = ::popen("ip -batch -", "w");
    if (!batch) return false;
    std::fputs(commands.c_str(), batch);
    if (::pclose(batch) != 0) return false;
    // Many short connections from one address: the whole port range.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
    return true;
}

// A flood connection, IPv4 (to 127.0.0.1) or IPv6 (to ::1), under way without waiting.
struct FloodSource {
    bool v6 = false;
    std::uint32_t address4 = 0;
    in6_addr address6{};
};

int connectFlood(int port, const FloodSource& source) {
    int fd = ::socket(source.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    int result;
    if (source.v6) {
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = source.address6;
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source.address4);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closed with a reset, so that no TIME_WAIT holds the port for the cells after.
void resetClose(int fd) {
    linger off{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(fd);
}

// Opens what a flood of `perSecond` holds in the daemon's steady state (a connection lives
// 15 s there), as fast as the daemon takes them, then `perSecond` more a second until
// stopped; a flood whose cost is the daemon's CPU rather than its places opens at its rate
// from the start. Each connection sends `firstBytes` once it is through (none: idle; a
// record's first bytes: a stalled handshake; a whole ClientHello: a replayed one) and never
// anything more.
void matrixFlood(int port, const std::vector<FloodSource>& sources, double perSecond, const std::string& firstBytes,
                 bool prefill, std::atomic<bool>& filled, const std::atomic<bool>& running) {
    std::deque<int> open;
    std::vector<int> unsent;
    auto flushUnsent = [&] {
        std::erase_if(unsent, [&](int fd) {
            auto sent = ::send(fd, firstBytes.data(), firstBytes.size(), MSG_NOSIGNAL);
            return sent > 0 || (errno != EAGAIN && errno != ENOTCONN && errno != EINPROGRESS);
        });
    };
    auto openOne = [&](std::size_t i) {
        int fd = connectFlood(port, sources[i % sources.size()]);
        if (fd < 0) return;
        open.push_back(fd);
        if (!firstBytes.empty()) unsent.push_back(fd);
        while (open.size() > 8000) {
            std::erase(unsent, open.front());
            resetClose(open.front());
            open.pop_front();
        }
    };
    const auto prefilled = prefill ? static_cast<std::size_t>(std::min(15 * perSecond, 1200.0)) : 0;
    auto next = Clock::now();
    std::size_t i = 0;
    for (; i < prefilled && running.load(); ++i) {
        next += std::chrono::microseconds(300);
        std::this_thread::sleep_until(next);
        openOne(i);
        flushUnsent();
    }
    const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
    next = Clock::now();
    // Without the burst, one second at the rate settles the daemon's load first.
    const auto settled = next + (prefill ? Clock::duration::zero() : std::chrono::seconds(1));
    filled = prefill;
    for (; running.load(); ++i) {
        next += gap;
        std::this_thread::sleep_until(next);
        // Behind by more than a few gaps (this thread was not scheduled): the rate is kept
        // over the cell, not made up in a burst.
        if (Clock::now() - next > 50 * gap) next = Clock::now();
        openOne(i);
        flushUnsent();
        if (!filled.load() && Clock::now() >= settled) filled = true;
    }
    for (int fd : open) resetClose(fd);
}

// The daemon's resident memory and open descriptors at their highest over a cell: sampled
// every 20 ms, and the kernel's own high-water mark of resident memory, reset at the start.
class PeakSampler {
public:
    explicit PeakSampler(pid_t pid) : pid(pid) {
        std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
        thread = std::thread([this] {
            while (running.load()) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~PeakSampler() { stop(); }
    void stop() {
        if (!thread.joinable()) return;
        running = false;
        thread.join();
        sample();
        peakKiB = std::max(peakKiB, statusKiB("VmHWM:"));
    }
    double peakMB() const { return static_cast<double>(peakKiB) / 1024.0; }
    std::size_t peakDescriptors() const { return peakFiles; }

private:
    long statusKiB(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field)) return std::stol(line.substr(field.size()));
        return 0;
    }
    void sample() {
        peakKiB = std::max(peakKiB, statusKiB("VmRSS:"));
        std::error_code error;
        std::size_t files = 0;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
             it.increment(error))
            ++files;
        peakFiles = std::max(peakFiles, files);
    }

    pid_t pid;
    std::atomic<bool> running{true};
    long peakKiB = 0;
    std::size_t peakFiles = 0;
    std::thread thread;
};

// One try of a device request through its link: the reply, or empty after a failure or
// `limit` without one.
std::string tryThrough(const Device& device, int linkPort, const std::string& request, int limitSeconds) {
    int fd = connectTo(linkPort);
    if (fd < 0) return {};
    timeval limit{limitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return device.requestOn(request, fd);
}

struct PairedDevice {
    std::string token;
    std::uint32_t address = 0;
    std::unique_ptr<DelayLink> link;
};

// Pairs `count` devices, each from an address of its own (pairing attempts are counted per
// host); gives their tokens, or none when a pairing failed.
std::vector<std::string> pairDevices(const Device& device, int adminPort, const std::string& adminToken,
                                     std::size_t count) {
    std::vector<std::string> tokens;
    for (std::size_t d = 0; d < count; ++d) {
        auto reply = plainExchange(adminPort, "POST /v2/direct-access/invitations HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                  adminToken + "\r\nContent-Length: 0\r\n\r\n");
        auto url = std::string(boost::json::parse(bodyOf(reply)).at("invitation").as_string());
        auto payload = boost::json::parse(
            *velkin::platform::base64URLDecode(url.substr(std::string("elvane://pair/").size())));
        auto token = velkin::platform::randomTokenBase64();
        char id[64];
        std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-7086772895%02zu", d);
        auto body = boost::json::serialize(boost::json::object{{"secret", payload.at("secret")},
                                                               {"deviceId", id},
                                                               {"deviceName", "Bench " + std::to_string(d)},
                                                               {"token", token}});
        auto paired = device.requestOn("POST /v2/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body,
                                       connectFrom(device.port, ipv4(127, 0, 8, static_cast<unsigned>(d + 1))));
        if (!paired.starts_with("HTTP/1.1 200")) {
            std::fprintf(stderr, "pairing device %zu failed: %s\n", d, paired.c_str());
            return {};
        }
        tokens.push_back(token);
    }
    return tokens;
}

void runMatrix(const Device& device, const std::vector<std::string>& tokens, pid_t daemon, const std::string& limitName,
               const MatrixOptions& options) {
    auto stateRequest = [](const std::string& token) {
        return "GET /v2/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    };
    const auto newest = cursorOf(device.requestOn(syncRequest(tokens[0], ""), connectFrom(device.port, ipv4(127, 0, 8, 1))));

    auto floodSources = [&](const std::string& name, std::uint32_t deviceAddress) {
        std::vector<FloodSource> sources;
        if (name == "own") sources.push_back({false, deviceAddress, {}});
        if (name == "host1") sources.push_back({false, ipv4(127, 0, 77, 1), {}});
        if (name == "host8")
            for (unsigned h = 101; h <= 108; ++h) sources.push_back({false, ipv4(127, 0, 9, h), {}});
        if (name.starts_with("net"))
            for (unsigned k = 0, n = static_cast<unsigned>(std::stoul(name.substr(3))); k < n; ++k)
                sources.push_back({false, ipv4(127, 20 + k / 200, k % 200, 1), {}});
        if (name == "v6")
            for (int site = 0; site < ipv6Sites; ++site) sources.push_back({true, 0, siteAddress(site)});
        return sources;
    };

    // Each hello kind's bytes, made once: a replayed hello costs its sender nothing.
    std::map<std::string, std::string> firstBytes{{"idle", ""}, {"tls", std::string("\x16\x03\x01\x02", 4)}};
    for (const auto& kind : options.kinds)
        if (kind.starts_with("hello-") && !firstBytes.contains(kind))
            firstBytes[kind] = clientHelloOffering(kind.substr(6), device.serverName);
    std::vector<std::unique_ptr<DelayLink>> links;
    for (int roundTrip : options.roundTrips) {
        for (const auto& devicesName : options.devices) {
            const auto count = std::stoul(devicesName);
            const bool oneAddress = devicesName.ends_with("addr");
            std::vector<PairedDevice> devices(count);
            for (std::size_t d = 0; d < count; ++d) {
                devices[d].token = tokens[d];
                devices[d].address = ipv4(127, 0, 9, oneAddress ? 1 : static_cast<unsigned>(d + 1));
                devices[d].link = std::make_unique<DelayLink>(device.port, devices[d].address,
                                                               std::chrono::milliseconds(roundTrip / 2));
            }
            // Each device keeps one long poll, polling again at once after a reply. A parked
            // poll ends with its time-out, up to 10 s after the devices' cells: its thread is
            // left to it, its link kept until the end.
            auto polling = std::make_shared<std::atomic<bool>>(true);
            for (auto& paired : devices) {
                std::thread([&device, polling, port = paired.link->port(), token = paired.token, newest] {
                    auto cursor = newest;
                    while (polling->load()) {
                        auto reply = tryThrough(device, port, syncRequest(token, cursor), 15);
                        if (reply.starts_with("HTTP/1.1 200")) {
                            if (auto next = cursorOf(reply); !next.empty()) cursor = next;
                            continue;
                        }
                        auto wait = std::chrono::milliseconds(200);
                        if (auto at = reply.find("Retry-After: "); at != std::string::npos)
                            wait = std::chrono::seconds(std::atoi(reply.c_str() + at + 13));
                        std::this_thread::sleep_for(wait);
                    }
                }).detach();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * roundTrip + 200));
            for (const auto& sourceName : options.sources) {
                for (const auto& kind : options.kinds) {
                    for (double rate : options.rates) {
                        if (!firstBytes.contains(kind) || (kind.starts_with("hello-") && firstBytes[kind].empty())) {
                            std::fprintf(stderr, "unknown flood kind %s\n", kind.c_str());
                            continue;
                        }
                        std::atomic<bool> running{true}, filled{false};
                        PeakSampler peaks(daemon);
                        const auto cpuBefore = cpuSeconds(daemon);
                        const auto cellBegin = Clock::now();
                        std::thread flood([&] {
                            matrixFlood(device.port, floodSources(sourceName, devices[0].address), rate,
                                        firstBytes[kind], kind == "idle" || kind == "tls", filled, running);
                        });
                        while (!filled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        std::atomic<int> requests{0}, answered{0}, withinThree{0};
                        auto windowEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                            std::chrono::duration<double>(options.cellSeconds));
                        std::vector<std::thread> askers;
                        std::mt19937 random(static_cast<unsigned>(rate) * 7919u + static_cast<unsigned>(roundTrip));
                        for (auto& paired : devices) {
                            auto phase = std::chrono::milliseconds(random() % 1000);
                            askers.emplace_back([&, &paired = paired, phase] {
                                auto next = Clock::now() + phase;
                                while (next < windowEnd) {
                                    std::this_thread::sleep_until(next);
                                    auto asked = Clock::now();
                                    int tries = 0;
                                    bool ok = false;
                                    while (!ok && tries < options.tries) {
                                        ++tries;
                                        ok = tryThrough(device, paired.link->port(), stateRequest(paired.token), 3)
                                                 .starts_with("HTTP/1.1 200");
                                        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    }
                                    ++requests;
                                    if (ok) ++answered;
                                    if (ok && tries <= 3) ++withinThree;
                                    next = std::max(asked + std::chrono::seconds(1), Clock::now());
                                }
                            });
                        }
                        for (auto& asker : askers) asker.join();
                        running = false;
                        flood.join();
                        peaks.stop();
                        const auto cpu = (cpuSeconds(daemon) - cpuBefore) /
                                         std::chrono::duration<double>(Clock::now() - cellBegin).count();
                        std::printf("%6d %7s %8s %8s %16s %6.0f %9d %8.0f%% %8.0f%% %8.1f %6zu %5.0f%%\n", roundTrip,
                                    limitName.c_str(), devicesName.c_str(), sourceName.c_str(), kind.c_str(), rate,
                                    requests.load(), 100.0 * answered / std::max(requests.load(), 1),
                                    100.0 * withinThree / std::max(requests.load(), 1), peaks.peakMB(),
                                    peaks.peakDescriptors(), 100 * cpu);
                        std::fflush(stdout);
                        // The daemon sees the resets and closes what the flood left.
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    }
                }
            }
            *polling = false;
            for (auto& paired : devices) links.push_back(std::move(paired.link));
        }
    }
}

void runPolls(const Device& device, const std::string& token, int polls, int seconds, pid_t daemon) {
    const auto newest = cursorOf(device.request(syncRequest(token, "")));
    std::atomic<bool> running{true};
    std::atomic<long> answered{0}, refused{0}, failed{0};
    auto cpuBefore = cpuSeconds(daemon);
    std::vector<std::thread> threads;
    for (int i = 0; i < polls; ++i) {
        threads.emplace_back([&] {
            auto cursor = newest;
            while (running.load()) {
                auto reply = device.request(syncRequest(token, cursor));
                if (reply.starts_with("HTTP/1.1 200")) {
                    ++answered;
                    if (auto next = cursorOf(reply); !next.empty()) cursor = next;
                } else if (reply.starts_with("HTTP/1.1 503")) {
                    ++refused;
                    auto at = reply.find("Retry-After: ");
                    auto wait = at == std::string::npos ? 1 : std::atoi(reply.c_str() + at + 13);
                    std::this_thread::sleep_for(std::chrono::seconds(wait));
                } else {
                    ++failed;
                }
            }
        });
        // Opened one after another, so that the last is the one over the part.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto cpu = cpuSeconds(daemon) - cpuBefore;
    long ok = answered, busy = refused, lost = failed;
    running = false;
    // Polls still parked end with their time-out, at most 10 s later.
    for (auto& thread : threads) thread.join();
    std::printf("%d long polls kept by one device for %d s: %ld answered, %ld refused with 503, %ld failed;\n"
                "%.1f requests a second; daemon CPU %.2f s (%.0f%%)\n",
                polls, seconds, ok, busy, lost, static_cast<double>(ok + busy + lost) / seconds, cpu,
                100 * cpu / seconds);
}

// MARK: the daemon

struct Daemon {
    pid_t pid = -1;
    std::filesystem::path directory;
    int adminPort = 0;
    int devicePort = 0;
    std::string adminToken;
    Device device;
    std::string deviceToken;
};

// The matrix's IPv6 flood reaches the daemon on ::1, the rest on 127.0.0.1.
enum class DaemonAddress { loopback, any };

// Starts `velkin serve` in a data directory of its own, with `hardLimit` as its hard (and
// soft) open-file limit when given, set in the child before it runs the daemon; pairs one
// device with it. Nothing when it did not start or the pairing failed.
std::optional<Daemon> startDaemon(const std::string& daemonPath, DaemonAddress address, std::optional<rlim_t> hardLimit) {
    static int started = 0;
    Daemon daemon;
    daemon.directory = std::filesystem::temp_directory_path() /
                       ("velkin-device-bench-" + std::to_string(::getpid()) + "-" + std::to_string(started++));
    std::filesystem::create_directories(daemon.directory);
    std::filesystem::permissions(daemon.directory, std::filesystem::perms::owner_all);
    daemon.adminPort = freePort();
    daemon.devicePort = freePort();
    std::vector<std::string> arguments{daemonPath, "serve", "--public-host", "bench.example.com", "--listen-address",
                                       address == DaemonAddress::any ? "::" : "127.0.0.1", "--listen-port",
                                       std::to_string(daemon.devicePort), "--port", std::to_string(daemon.adminPort),
                                       "--data-dir", daemon.directory.string()};
    std::vector<char*> argvDaemon;
    for (auto& argument : arguments) argvDaemon.push_back(argument.data());
    argvDaemon.push_back(nullptr);
    daemon.pid = ::fork();
    if (daemon.pid < 0) return std::nullopt;
    if (daemon.pid == 0) {
        // Only calls safe between fork and exec: the bench has threads.
        if (hardLimit) {
            rlimit files{*hardLimit, *hardLimit};
            if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(127);
        }
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::execve(argvDaemon[0], argvDaemon.data(), environ);
        ::_exit(127);
    }
    auto fail = [&](const std::string& why) -> std::optional<Daemon> {
        std::fprintf(stderr, "%s\n", why.c_str());
        ::kill(daemon.pid, SIGKILL);
        ::waitpid(daemon.pid, nullptr, 0);
        std::filesystem::remove_all(daemon.directory);
        return std::nullopt;
    };

    std::string invitationReply;
    for (int attempt = 0; attempt < 400 && invitationReply.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream file(daemon.directory / "token");
        std::getline(file, daemon.adminToken);
        if (daemon.adminToken.empty()) continue;
        auto reply = plainExchange(daemon.adminPort, "POST /v2/direct-access/invitations HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                         daemon.adminToken + "\r\nContent-Length: 0\r\n\r\n");
        if (reply.starts_with("HTTP/1.1 200")) invitationReply = bodyOf(reply);
    }
    if (invitationReply.empty()) return fail("the daemon did not start");
    auto url = std::string(boost::json::parse(invitationReply).at("invitation").as_string());
    auto payloadText = velkin::platform::base64URLDecode(url.substr(std::string("elvane://pair/").size()));
    auto payload = boost::json::parse(*payloadText).as_object();
    auto der = *velkin::platform::base64Decode(std::string(payload.at("certificate").as_string()));

    daemon.device = Device{SSL_CTX_new(TLS_client_method()), std::string(payload.at("serverName").as_string()),
                           daemon.devicePort};
    const auto* derBytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &derBytes, static_cast<long>(der.size()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(daemon.device.context), certificate);
    X509_free(certificate);
    SSL_CTX_set_verify(daemon.device.context, SSL_VERIFY_PEER, nullptr);
    // Every request pays a full handshake, as a device's does.
    SSL_CTX_set_session_cache_mode(daemon.device.context, SSL_SESS_CACHE_OFF);

    daemon.deviceToken = velkin::platform::randomTokenBase64();
    auto pairBody = boost::json::serialize(boost::json::object{{"secret", payload.at("secret")},
                                                               {"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                               {"deviceName", "Bench"},
                                                               {"token", daemon.deviceToken}});
    auto paired = daemon.device.request(
        "POST /v2/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(pairBody.size()) + "\r\n\r\n" + pairBody);
    if (!paired.starts_with("HTTP/1.1 200")) {
        SSL_CTX_free(daemon.device.context);
        return fail("pairing failed: " + paired);
    }
    return daemon;
}

void stopDaemon(Daemon& daemon) {
    ::kill(daemon.pid, SIGTERM);
    ::waitpid(daemon.pid, nullptr, 0);
    SSL_CTX_free(daemon.device.context);
    std::filesystem::remove_all(daemon.directory);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    int handshakesPerGroup = 200;
    int placesHeld = 1000;
    bool flood = false;
    int polls = 0;
    auto roundTrip = std::chrono::milliseconds(150);
    std::vector<double> rates = {2, 10, 50, 90, 100, 150, 400, 450, 600};
    bool matrix = false;
    MatrixOptions matrixOptions;
    std::set<std::string> given, partNames;
    std::string daemonPath = VELKIN_BINARY;
    auto list = [](const char* text) {
        std::vector<std::string> items;
        std::istringstream stream(text);
        for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
        return items;
    };
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--flood") flood = true;
        if (option == "--matrix") matrix = true;
        if (i + 1 >= argc) continue;
        if (option == "--daemon") daemonPath = argv[i + 1];
        if (option == "--cell-seconds") matrixOptions.cellSeconds = std::stod(argv[i + 1]);
        if (option == "--tries") matrixOptions.tries = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--devices") matrixOptions.devices = list(argv[i + 1]);
        if (option == "--sources") matrixOptions.sources = list(argv[i + 1]);
        if (option == "--kinds") matrixOptions.kinds = list(argv[i + 1]);
        if (option == "--limits") matrixOptions.limits = list(argv[i + 1]);
        if (option == "--parts")
            for (const auto& part : list(argv[i + 1])) partNames.insert(part);
        given.insert(option);
        if (option == "--round-trips") {
            matrixOptions.roundTrips.clear();
            for (const auto& item : list(argv[i + 1])) matrixOptions.roundTrips.push_back(std::stoi(item));
        }
        if (option == "--seconds") seconds = std::atoi(argv[i + 1]);
        if (option == "--polls") polls = std::atoi(argv[i + 1]);
        if (option == "--handshakes") handshakesPerGroup = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--places") placesHeld = std::max(1, std::atoi(argv[i + 1]));
        if (option == "--round-trip") roundTrip = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        if (option == "--rates") {
            rates.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string rate; std::getline(list, rate, ',');) rates.push_back(std::stod(rate));
            matrixOptions.rates = rates;
        }
    }
    matrix = matrix && flood;
    if (matrix && !enterNamespace()) return 1;
    if (matrix) {
        ::signal(SIGPIPE, SIG_IGN);
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
        auto parts = matrixParts();
        for (auto& part : parts) {
            auto& options = part.options;
            if (given.contains("--devices")) options.devices = matrixOptions.devices;
            if (given.contains("--sources")) options.sources = matrixOptions.sources;
            if (given.contains("--kinds")) options.kinds = matrixOptions.kinds;
            if (given.contains("--rates")) options.rates = matrixOptions.rates;
            if (given.contains("--round-trips")) options.roundTrips = matrixOptions.roundTrips;
            if (given.contains("--limits")) options.limits = matrixOptions.limits;
            options.cellSeconds = matrixOptions.cellSeconds;
            options.tries = matrixOptions.tries;
        }
        std::printf("%6s %7s %8s %8s %16s %6s %9s %9s %9s %8s %6s %6s\n", "rtt", "limit", "devices", "flood", "kind",
                    "conn/s", "requests", "answered", "3 tries", "peak MB", "fds", "CPU");
        std::fflush(stdout);
        // One daemon per open-file limit, the parts that use it one after another.
        std::vector<std::string> limits;
        for (const auto& part : parts)
            if (partNames.empty() || partNames.contains(part.name))
                for (const auto& limit : part.options.limits)
                    if (std::ranges::find(limits, limit) == limits.end()) limits.push_back(limit);
        for (const auto& limit : limits) {
            auto hard = limit == "default" ? std::optional<rlim_t>() : std::optional<rlim_t>(std::stoul(limit));
            auto started = startDaemon(daemonPath, DaemonAddress::any, hard);
            if (!started) return 1;
            std::vector<const MatrixPart*> used;
            std::size_t most = 1;
            for (const auto& part : parts)
                if ((partNames.empty() || partNames.contains(part.name)) &&
                    std::ranges::find(part.options.limits, limit) != part.options.limits.end()) {
                    used.push_back(&part);
                    for (const auto& devices : part.options.devices) most = std::max<std::size_t>(most, std::stoul(devices));
                }
            // Paired once per daemon: the pairing attempts of a minute are limited.
            auto tokens = pairDevices(started->device, started->adminPort, started->adminToken, most);
            for (const auto* part : used)
                if (!tokens.empty()) runMatrix(started->device, tokens, started->pid, limit, part->options);
            stopDaemon(*started);
            if (tokens.empty()) return 1;
        }
        return 0;
    }
    auto started = startDaemon(daemonPath, DaemonAddress::loopback, std::nullopt);
    if (!started) return 1;
    const auto& device = started->device;
    const auto daemon = started->pid;
    const auto devicePort = started->devicePort;
    const auto& deviceToken = started->deviceToken;
    const std::string stateRequest = "GET /v2/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + deviceToken + "\r\n\r\n";
    if (flood || polls > 0) {
        if (flood) runFlood(device, stateRequest, seconds, roundTrip, rates);
        if (polls > 0) runPolls(device, deviceToken, polls, seconds, daemon);
        stopDaemon(*started);
        return 0;
    }

    std::printf("Device requests over TLS, a full handshake each, GET /v2/state, %d s per run\n", seconds);
    std::printf("%8s %10s %10s %10s %10s %16s %8s\n", "clients", "requests", "req/s", "p50 ms", "p99 ms",
                "daemon CPU/req", "failed");
    for (int clients : {1, 32}) {
        std::atomic<bool> running{true};
        std::mutex mutex;
        std::vector<double> latencies;
        std::atomic<long> failures{0};
        auto cpuBefore = cpuSeconds(daemon);
        auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, host = 1 + c % 8] {
                std::vector<double> mine;
                while (running.load()) {
                    auto begin = Clock::now();
                    auto reply = device.request(stateRequest, host);
                    auto took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                    if (reply.starts_with("HTTP/1.1 200"))
                        mine.push_back(took);
                    else
                        ++failures;
                }
                std::lock_guard lock(mutex);
                latencies.insert(latencies.end(), mine.begin(), mine.end());
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        running = false;
        for (auto& thread : threads) thread.join();
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        auto cpu = cpuSeconds(daemon) - cpuBefore;
        std::ranges::sort(latencies);
        auto at = [&](double share) {
            return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(share * latencies.size()))];
        };
        std::printf("%8d %10zu %10.0f %10.2f %10.2f %13.3f ms %8ld\n", clients, latencies.size(),
                    static_cast<double>(latencies.size()) / elapsed, at(0.50), at(0.99),
                    latencies.empty() ? 0.0 : cpu * 1000.0 / static_cast<double>(latencies.size()), failures.load());
    }
    // The daemon's CPU for one handshake by the group its client offers: a device's whole
    // handshake, and a replayed ClientHello whose sender goes no further (it pays nothing,
    // the daemon its key share and signature, or the refusal's alert).
    std::printf("\nDaemon CPU per handshake, by the one group the client offers (%d each)\n", handshakesPerGroup);
    std::printf("%12s %22s %22s %12s\n", "group", "device's handshake", "replayed hello", "answer");
    for (const std::string group : {"X25519", "P-256", "ffdhe2048", "ffdhe8192", "P-521"}) {
        auto cpuBefore = cpuSeconds(daemon);
        int completed = 0;
        for (int i = 0; i < handshakesPerGroup; ++i) {
            int fd = connectTo(devicePort, 1 + i % 200);
            SSL* ssl = SSL_new(device.context);
            SSL_set1_groups_list(ssl, group.c_str());
            SSL_set_fd(ssl, fd);
            SSL_set_tlsext_host_name(ssl, device.serverName.c_str());
            if (SSL_connect(ssl) == 1) ++completed;
            SSL_free(ssl);
            resetClose(fd);
        }
        auto handshakeCPU = (cpuSeconds(daemon) - cpuBefore) / handshakesPerGroup;
        const auto hello = clientHelloOffering(group, device.serverName);
        cpuBefore = cpuSeconds(daemon);
        std::string answer = "none";
        for (int i = 0; i < handshakesPerGroup; ++i) {
            int fd = connectTo(devicePort, 1 + i % 200);
            (void)!::write(fd, hello.data(), hello.size());
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            unsigned char first = 0;
            if (::read(fd, &first, 1) == 1) answer = first == 0x16 ? "ServerHello" : first == 0x15 ? "alert" : "other";
            resetClose(fd);
        }
        auto helloCPU = (cpuSeconds(daemon) - cpuBefore) / handshakesPerGroup;
        std::printf("%12s %16.3f ms %3s %16.3f ms %12s\n", group.c_str(), 1000 * handshakeCPU,
                    completed == handshakesPerGroup ? "" : completed == 0 ? "(r)" : "(!)", 1000 * helloCPU,
                    answer.c_str());
        std::fflush(stdout);
    }

    stopDaemon(*started);

    // Memory of the table's places on their way to authorization, by what their peers sent:
    // nothing, a TLS record's first bytes, a whole handshake and no request. Each set is held
    // at once, from 100 hosts, by a daemon of its own (memory another set freed would hide
    // what this one takes).
    std::printf("\nResident memory of %d places on their way to authorization\n", placesHeld);
    std::printf("%28s %12s %12s %14s\n", "peers sent", "before KiB", "held KiB", "bytes a place");
    for (const std::string kind : {"nothing", "a record's first bytes", "a handshake"}) {
        auto fresh = startDaemon(daemonPath, DaemonAddress::loopback, std::nullopt);
        if (!fresh) return 1;
        auto residentKiB = [&] {
            std::ifstream status("/proc/" + std::to_string(fresh->pid) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
            return 0L;
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto beforeKiB = residentKiB();
        std::vector<std::pair<SSL*, int>> held;
        for (int i = 0; i < placesHeld; ++i) {
            int fd = connectFrom(fresh->devicePort, ipv4(127, 50 + static_cast<unsigned>(i % 100), 1, 1));
            if (fd < 0) continue;
            SSL* ssl = nullptr;
            if (kind == "a record's first bytes") (void)!::write(fd, "\x16\x03\x01\x02", 4);
            if (kind == "a handshake") {
                ssl = SSL_new(fresh->device.context);
                SSL_set_fd(ssl, fd);
                SSL_set_tlsext_host_name(ssl, fresh->device.serverName.c_str());
                if (SSL_connect(ssl) != 1) {
                    SSL_free(ssl);
                    resetClose(fd);
                    continue;
                }
            }
            held.emplace_back(ssl, fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto heldKiB = residentKiB();
        std::printf("%28s %12ld %12ld %14.0f   (%zu held)\n", kind.c_str(), beforeKiB, heldKiB,
                    1024.0 * static_cast<double>(heldKiB - beforeKiB) / static_cast<double>(std::max<std::size_t>(held.size(), 1)),
                    held.size());
        std::fflush(stdout);
        for (auto [ssl, fd] : held) {
            if (ssl) SSL_free(ssl);
            resetClose(fd);
        }
        stopDaemon(*fresh);
    }
    return 0;
}
