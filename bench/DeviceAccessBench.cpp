// Device requests over TLS against the real `velkin serve`: every request is a new
// connection with a full handshake (the device listener serves one request per
// connection), GET "/v2/state" with a paired device's token, from 1 and then 32 clients
// (spread over eight loopback addresses, as the daemon shares connections out per host).
// Prints requests per second, latency p50/p99 and the daemon's CPU time per request.
//
// Usage: DeviceAccessBench [--seconds N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// Connects to 127.0.0.1 from 127.0.0.`host`: the daemon shares its connections out per
// host, so the clients of a run come from several.
int connectTo(int port, int host = 1) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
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

// One device: a client context that trusts only the bouncer's certificate.
struct Device {
    SSL_CTX* context = nullptr;
    std::string serverName;
    int port = 0;

    std::string request(const std::string& bytes, int host = 1) const {
        int fd = connectTo(port, host);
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

double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto fields = std::istringstream(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    }
    auto directory = std::filesystem::temp_directory_path() / ("velkin-device-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
    int adminPort = freePort(), devicePort = freePort();
    std::vector<std::string> arguments{VELKIN_BINARY, "serve", "--public-host", "bench.example.com", "--listen-address",
                                       "127.0.0.1", "--listen-port", std::to_string(devicePort), "--port",
                                       std::to_string(adminPort), "--data-dir", directory.string()};
    std::vector<char*> argvDaemon;
    for (auto& argument : arguments) argvDaemon.push_back(argument.data());
    argvDaemon.push_back(nullptr);
    pid_t daemon = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&daemon, argvDaemon[0], &actions, nullptr, argvDaemon.data(), environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);

    std::string token;
    std::string invitationReply;
    for (int attempt = 0; attempt < 200 && invitationReply.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::ifstream file(directory / "token");
        std::getline(file, token);
        if (token.empty()) continue;
        auto reply = plainExchange(adminPort, "POST /v2/direct-access/invitations HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                  token + "\r\nContent-Length: 0\r\n\r\n");
        if (reply.starts_with("HTTP/1.1 200")) invitationReply = bodyOf(reply);
    }
    if (invitationReply.empty()) {
        std::fprintf(stderr, "the daemon did not start\n");
        ::kill(daemon, SIGKILL);
        return 1;
    }
    auto url = std::string(boost::json::parse(invitationReply).at("invitation").as_string());
    auto payloadText = velkin::platform::base64URLDecode(url.substr(std::string("elvane://pair/").size()));
    auto payload = boost::json::parse(*payloadText).as_object();
    auto der = *velkin::platform::base64Decode(std::string(payload.at("certificate").as_string()));

    Device device{SSL_CTX_new(TLS_client_method()), std::string(payload.at("serverName").as_string()), devicePort};
    const auto* derBytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &derBytes, static_cast<long>(der.size()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(device.context), certificate);
    X509_free(certificate);
    SSL_CTX_set_verify(device.context, SSL_VERIFY_PEER, nullptr);
    // Every request pays a full handshake, as a device's does.
    SSL_CTX_set_session_cache_mode(device.context, SSL_SESS_CACHE_OFF);

    auto deviceToken = velkin::platform::randomTokenBase64();
    auto pairBody = boost::json::serialize(boost::json::object{{"secret", payload.at("secret")},
                                                               {"deviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                                               {"deviceName", "Bench"},
                                                               {"token", deviceToken}});
    auto paired = device.request("POST /v2/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(pairBody.size()) + "\r\n\r\n" + pairBody);
    if (!paired.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "pairing failed: %s\n", paired.c_str());
        ::kill(daemon, SIGKILL);
        return 1;
    }
    const std::string stateRequest = "GET /v2/state HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + deviceToken + "\r\n\r\n";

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
    // Memory of 64 device connections held open after their handshake, the most the
    // controller admits at once: 16 from each of four hosts, one host's whole share.
    auto residentKiB = [&] {
        std::ifstream status("/proc/" + std::to_string(daemon) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0L;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto idleKiB = residentKiB();
    std::vector<std::pair<SSL*, int>> held;
    for (int i = 0; i < 64; ++i) {
        int fd = connectTo(devicePort, 1 + i / 16);
        SSL* ssl = SSL_new(device.context);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, device.serverName.c_str());
        if (SSL_connect(ssl) == 1) held.emplace_back(ssl, fd);
        else SSL_free(ssl), ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto heldKiB = residentKiB();
    std::printf("Resident memory: idle %ld KiB, with %zu open device connections %ld KiB (+%ld KiB)\n", idleKiB,
                held.size(), heldKiB, heldKiB - idleKiB);
    for (auto [ssl, fd] : held) SSL_free(ssl), ::close(fd);

    ::kill(daemon, SIGTERM);
    ::waitpid(daemon, nullptr, 0);
    SSL_CTX_free(device.context);
    std::filesystem::remove_all(directory);
    return 0;
}
