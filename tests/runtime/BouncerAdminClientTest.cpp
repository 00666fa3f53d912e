/*
 * Checks the administrator client against real sockets, the command line's token reading and text
 * cleaning, and the splitting and drawing of pairing codes. The client tests start a
 * one-connection server on its own thread, point a client at the port the kernel gave it, and
 * compare the status and sentence that come back. The token tests write files with chosen modes
 * into a temporary directory and read them through the same call the commands use. The pairing
 * tests need no network. They compare frames with a header rebuilt from the text's hash, and only
 * the last one runs an outside program.
 */
#include "core/runtime/BouncerAdminClient.h"

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/runtime/BouncerCLI.h"
#include "core/runtime/BouncerPairingCode.h"
#include "support/TempDirectory.h"

namespace {

using velkin::runtime::BouncerAdminClient;
using velkin::runtime::BouncerCLI;
using velkin::runtime::BouncerPairingCode;
using velkin::runtime::BouncerPairingFrames;

// One scripted reply on a loopback port: it reads the request head, answers with `reply`
// (nothing at all when empty), then closes or, with `linger`, keeps the connection open.
class ScriptedAdministrator {
public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns, even if the worker has not reached accept yet.
    ScriptedAdministrator(std::string reply, bool linger = false) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port stays 0 and the kernel picks a free one; a fixed port could collide
        // with another process or a parallel test run.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        // Read back through getsockname after the bind, because only then is the chosen port
        // known.
        port = ntohs(address.sin_port);
        worker = std::thread([this, reply = std::move(reply), linger] {
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) return;
            char buffer[4096];
            // Reads on until the blank line that ends a request head, since one read may return
            // only part of it. A client that closes early ends the loop too.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto count = ::read(connection, buffer, sizeof buffer);
                if (count <= 0) break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            // The request is answered only once its head is complete, so a client that has its
            // reply can rely on `request` holding the whole head.
            if (!reply.empty()) (void)::write(connection, reply.data(), reply.size());
            if (linger) {
                pollfd fd{connection, POLLIN, 0};
                // A poll result of 0 means 50 ms passed with nothing to read, so the connection
                // stays open until the client sends more or hangs up, or the destructor sets
                // `done`.
                while (!done && ::poll(&fd, 1, 50) == 0) {
                }
            }
            ::close(connection);
        });
    }
    // The order matters: `done` ends a lingering connection within one 50 ms poll, and the
    // shutdown wakes a worker still blocked in accept because no client came. Only after the join
    // is the listener closed, so the worker never uses a descriptor number that has been handed
    // out again.
    ~ScriptedAdministrator() {
        done = true;
        ::shutdown(listener, SHUT_RDWR);
        worker.join();
        ::close(listener);
    }

    int port = 0;
    // Written by the worker thread; read it only after the client has received its reply, because
    // the worker appends nothing after that.
    std::string request;

private:
    int listener = -1;
    std::atomic<bool> done{false};
    std::thread worker;
};

// Adds the CRLF that ends the last header line and the blank line after it, so callers pass `head`
// without a trailing line break.
std::string reply(std::string head, std::string body = "") { return head + "\r\n\r\n" + body; }

TEST(BouncerAdminClientTest, RepliesAreRefusedOrPassedAsTheirOneSentence) {
    struct Case {
        std::string name;
        std::string scripted;
        int status;
        std::string sentence;
    };
    // The declared 131,073 bytes are never sent, yet the sentence is not the one for an early
    // close: the length alone is enough to refuse. The chunked case declares no total and has to
    // be counted as it arrives; its chunk size 20001 is hexadecimal for 131,073. In the 401 case
    // the JSON escapes decode to a bell, a zero-width joiner and an escape character, and only
    // those three are dropped, leaving "[31m" as plain text. The body "oops" is not JSON, so the
    // client falls back to a sentence built from the status.
    std::vector<Case> cases = {
        {"redirect", reply("HTTP/1.1 302 Found\r\nLocation: http://example.com/\r\nContent-Length: 0"), 502,
         "The local administrator API must not redirect."},
        {"gzip", reply("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2", "{}"), 502,
         "The bouncer returned an unsupported or oversized response."},
        {"declared 131,073", reply("HTTP/1.1 200 OK\r\nContent-Length: 131073"), 502,
         "The bouncer returned an unsupported or oversized response."},
        {"chunked 131,073", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
                                  "20001\r\n" + std::string(131'073, 'x') + "\r\n0\r\n\r\n"),
         502, "The bouncer returned an oversized response."},
        {"early close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"", 502,
         "The bouncer closed the connection before completing its response."},
        {"garbage", "NOT HTTP\r\n\r\n", 502, "The bouncer returned an invalid HTTP response."},
        {"daemon sentence without controls",
         reply("HTTP/1.1 401 Unauthorized\r\nContent-Length: 44", R"({"error":"Bad\u0007 tok\u200den\u001b[31m."})"), 401,
         "Bad token[31m."},
        {"no sentence", reply("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4", "oops"), 500,
         "The administrator request failed (HTTP 500)."},
    };
    for (const auto& c : cases) {
        // A new server for each case, as one instance accepts a single connection.
        ScriptedAdministrator server(c.scripted);
        BouncerAdminClient client{"127.0.0.1", server.port, "dG9rZW4="};
        auto result = client.request("/v2/direct-access", "GET", std::nullopt, 5);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().status, c.status) << c.name;
        EXPECT_EQ(result.error().description, c.sentence) << c.name;
    }
}

TEST(BouncerAdminClientTest, AcceptsTheLimitAndWritesTheRequestHead) {
    // The largest accepted body, one byte under the refused 131,073. Spaces between the braces
    // keep it a valid, empty JSON object.
    std::string body(131'072, ' ');
    body.front() = '{';
    body.back() = '}';
    // The upper-case IDENTITY shows that the encoding name is compared without regard to case,
    // whereas gzip is refused above.
    ScriptedAdministrator server(reply("HTTP/1.1 200 OK\r\nContent-Encoding: IDENTITY\r\nContent-Length: 131072", body));
    BouncerAdminClient client{"127.0.0.1", server.port, "dG9rZW4="};
    auto result = client.request("/v2/local-network/revoke", "POST", std::string(R"({"deviceId":"x"})"), 5);
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(result->size(), 131'072u);
    // Pins the order of the first header lines as well as their text; a header added before
    // Authorization fails here.
    EXPECT_TRUE(server.request.starts_with("POST /v2/local-network/revoke HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port) + "\r\nAuthorization: Bearer dG9rZW4=\r\n"));
    // The length is that of the body passed in: {"deviceId":"x"} is 16 bytes.
    EXPECT_NE(server.request.find("Content-Type: application/json\r\nContent-Length: 16\r\n"), std::string::npos);
}

TEST(BouncerAdminClientTest, SilenceEndsAtTheDeadlineAndNobodyListeningAtOnce) {
    {
        // The empty reply with `linger` keeps the connection open and silent. Without it the
        // server would close, and the client would report an early close instead of reaching its
        // deadline.
        ScriptedAdministrator server("", /*linger=*/true);
        BouncerAdminClient client{"127.0.0.1", server.port, "dG9rZW4="};
        // The last argument is the deadline, kept at 1 here because the test waits it out in full.
        auto result = client.request("/v2/direct-access", "GET", std::nullopt, 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 504);
        EXPECT_EQ(result.error().description, "The bouncer did not respond before the administrator deadline.");
    }
    int port = 0;
    {
        // Opened only to learn a port that was free a moment ago. The block destroys the server
        // without a client ever connecting, so the next request finds nobody listening and gets
        // 503 rather than 504.
        ScriptedAdministrator closed("x");
        port = closed.port;
    }
    auto refused = BouncerAdminClient{"127.0.0.1", port, "dG9rZW4="}.request("/v2/host", "GET", std::nullopt, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503);
    for (auto [host, port] : {std::pair{"localhost", 47668}, {"127.0.0.2", 47668}, {"127.0.0.1", 0}, {"::1", 65536}}) {
        auto result = BouncerAdminClient{host, port, "t"}.request("/v2/host", "GET", std::nullopt, 5);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, "Administration requires a literal loopback address and valid port.");
    }
}

// MARK: token and terminal text

TEST(BouncerCLITest, ReadsOnlyAPrivateValidToken) {
    velkin::testing::TempDirectory directory;
    auto token = directory / "token";
    // Removes the old token first, so that each case starts from a new file, and closes the stream
    // in its own block, so that the text is on disk before the mode is set.
    auto write = [&](const std::string& text, std::filesystem::perms mode) {
        std::filesystem::remove(token);
        { std::ofstream(token) << text; }
        std::filesystem::permissions(token, mode);
    };
    const auto privateMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const std::string valid = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
    // No token has been written yet; a missing file is an error result with 503.
    EXPECT_EQ(BouncerCLI::readToken(directory.path()).error().status, 503);
    // The trailing newline is not part of the token: the value read back equals `valid` without
    // it.
    write(valid + "\n", privateMode);
    auto read = BouncerCLI::readToken(directory.path());
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, valid);
    // The content is valid here, so the refusal comes from the group's read permission alone.
    write(valid, privateMode | std::filesystem::perms::group_read);
    EXPECT_EQ(BouncerCLI::readToken(directory.path()).error().description,
              "The bouncer token must be a private regular file owned by the current user.");
    // The mode is right but the text is too long, and it gets the sentence about the file instead
    // of "The bouncer token is invalid.", so the size is judged before the content.
    write(std::string(129, 'A'), privateMode);
    EXPECT_EQ(BouncerCLI::readToken(directory.path()).error().description,
              "The bouncer token must be a private regular file owned by the current user.");
    write("c2VjcmV0LXRva2VuLWZvci10ZXN0cy0xMjM0NTY3OA==", privateMode);  // 31 bytes
    EXPECT_EQ(BouncerCLI::readToken(directory.path()).error().description, "The bouncer token is invalid.");

    // The link can only be created once the name is free. Its target is private and holds a valid
    // token, which leaves the link itself as the reason for the refusal.
    std::filesystem::remove(token);
    { std::ofstream(directory / "real") << valid; }
    std::filesystem::permissions(directory / "real", privateMode);
    std::filesystem::create_symlink(directory / "real", token);
    EXPECT_EQ(BouncerCLI::readToken(directory.path()).error().status, 503);
}

// A shell left standing in a deleted folder is common; a relative --data-dir then names
// nothing, and the command must say so like any other unreadable token.
TEST(BouncerCLITest, RemovedWorkingDirectoryIsAnErrorNotACrash) {
    // Taken before the directory goes away, as current_path throws once the working directory no
    // longer exists.
    auto previous = std::filesystem::current_path();
    {
        velkin::testing::TempDirectory directory;
        std::filesystem::create_directory(directory / "gone");
        ASSERT_EQ(::chdir((directory / "gone").c_str()), 0);
        std::filesystem::remove(directory / "gone");
        velkin::runtime::BouncerOptions options;
        options.command = velkin::runtime::BouncerOptions::Command::status;
        options.dataDirectory = "data";
        auto status = BouncerCLI::run(options);
        // Goes back before any result is checked: a failing ASSERT returns at once and would leave
        // the later tests in a deleted directory.
        ASSERT_EQ(::chdir(previous.c_str()), 0);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().status, 503);
    }
}

TEST(BouncerCLITest, TerminalTextDropsEveryControlScalar) {
    // Only the escape character of "\x1b[2J" goes, so the rest prints as harmless letters. The
    // zero-width space U+200B and the C1 control U+0085 go too, while é stays.
    EXPECT_EQ(BouncerCLI::terminalText("Ph\x1b[2Jone\u200B\u0085 \u00e9"), "Ph[2Jone é");
}

// MARK: pairing frames

TEST(BouncerPairingFramesTest, CutsLongInvitationsIntoChecksummedFrames) {
    // `size` is the length of the whole invitation, prefix included, so the limits below can be
    // read as total characters.
    auto invitation = [](std::string_view prefix, std::size_t size) {
        return std::string(prefix) + std::string(size - prefix.size(), 'A');
    };
    // 340 characters is the longest text that stays whole; 341 below is the first that is cut.
    auto single = BouncerPairingFrames::make(invitation("elvane://pair/", 340));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->size(), 1u);

    auto text = invitation("irc://pair/", 341);
    auto two = BouncerPairingFrames::make(text);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    // The hash covers the whole invitation and is the same in each frame. After it come the
    // frame's number, the frame count and the total length, so 341 characters give "/1/2/341/"
    // with 240 characters and "/2/2/341/" with the other 101.
    auto header = "irc://pair/f/1/" + velkin::platform::hexLower(velkin::platform::sha256(text));
    EXPECT_EQ((*two)[0], header + "/1/2/341/" + text.substr(0, 240));
    EXPECT_EQ((*two)[1], header + "/2/2/341/" + text.substr(240));

    auto largest = BouncerPairingFrames::make(invitation("elvane://pair/", 16'384));
    ASSERT_TRUE(largest);
    // 16,384 characters at 240 a frame fill 68 frames and leave 64 characters for a 69th.
    EXPECT_EQ(largest->size(), 69u);
    // The bound is exact: 14 for the prefix, 4 for "f/1/", 64 for the hash, 13 for "/68/69/16384/"
    // and 240 of text make 335.
    for (const auto& frame : *largest) EXPECT_LE(frame.size(), 335u);

    // In order: one character over the limit, a text that already looks like a frame, two
    // characters that are not allowed, and a foreign scheme.
    for (std::string bad : {invitation("elvane://pair/", 16'385), std::string("elvane://pair/f/x"),
                            std::string("elvane://pair/a=b"), std::string("elvane://pair/a.b"),
                            std::string("https://pair/abc")}) {
        auto refused = BouncerPairingFrames::make(bad);
        ASSERT_FALSE(refused) << bad.substr(0, 40);
        EXPECT_EQ(refused.error().description, "The bouncer returned an invalid pairing code.");
    }
}

TEST(BouncerPairingFramesTest, MeasuresTheVersionOfADrawing) {
    auto drawing = [](std::size_t width) { return std::string(width, 'x') + "\n" + std::string(width, 'x') + "\n"; };
    // A QR code of version v is 17 + 4v modules wide, and a margin of 4 on both sides makes 25 +
    // 4v. Width 41 is therefore version 4, and 30 fits no version.
    EXPECT_EQ(BouncerPairingCode::version(drawing(41)).value(), 4);
    EXPECT_FALSE(BouncerPairingCode::version(drawing(30)));
    // Characters, not bytes: block characters are three bytes each.
    std::string blocks;
    // 29 characters is version 1 (25 + 4); counted as bytes they would be 87, which fits no
    // version.
    for (int i = 0; i < 29; ++i) blocks += "\u2588";
    EXPECT_EQ(BouncerPairingCode::version(blocks).value(), 1);
}

TEST(BouncerPairingFramesTest, RendersEveryFrameAtTheLargestVersion) {
    if (!std::filesystem::exists("/usr/bin/qrencode")) GTEST_SKIP() << "qrencode is not installed";
    // 617 characters make frames of 240, 240 and 137. The last could do with a smaller code by
    // itself, so equal versions show that it was raised to match the others.
    auto frames = BouncerPairingFrames::make("elvane://pair/" + std::string(600, 'A') + std::string(3, 'b'));
    ASSERT_TRUE(frames);
    auto drawings = BouncerPairingCode::render(*frames, "/usr/bin/qrencode");
    ASSERT_TRUE(drawings) << drawings.error().description;
    ASSERT_EQ(drawings->size(), 3u);
    auto first = BouncerPairingCode::version((*drawings)[0]).value();
    for (const auto& drawing : *drawings) EXPECT_EQ(BouncerPairingCode::version(drawing).value(), first);
}

}  // namespace
