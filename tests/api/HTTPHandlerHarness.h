/*
 * Pushes one complete administrator request at a time through a fresh handler and lets a test read
 * the bytes that came back. Requests build on each other in three steps: start() feeds head, body
 * and end, send() also runs the ready work of the loop, and answer() parses the reply too. A reply
 * that depends on later events is not there after send(), so the test must run the loop and ask
 * the connection again.
 */
#pragma once
// Drives HTTPHandler over a service the way the administrator connection does: one handler
// per request on a channel that records what is written.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/api/HTTPHandler.h"
#include "core/platform/Loop.h"
#include "support/HTTPTestClient.h"

namespace velkin::api::testing {

inline constexpr std::string_view adminToken = "c2VjcmV0LXRva2VuLWZvci10ZXN0cy0xMjM0NTY3OA==";

class RecordingChannel final : public HTTPChannel {
public:
    // The completion callback is dropped, so nothing the handler leaves for after the write runs
    // in these tests.
    void writeAndClose(std::string bytes, std::function<void()>) override {
        written += bytes;
        // Counted apart from the bytes, so a test can assert that nothing at all was written.
        ++writes;
    }
    void close() override {}

    std::string written;
    int writes = 0;
};

// One connection: its channel and the handler answering its one request.
struct Connection {
    RecordingChannel channel;
    // Declared after the channel it writes to, so it is destroyed first.
    std::unique_ptr<HTTPHandler> handler;

    std::optional<velkin::testing::ParsedReply> reply() const {
        if (channel.writes == 0) return std::nullopt;
        return velkin::testing::parseReply(channel.written);
    }
};

class HandlerHarness {
public:
    // The service is a function asked once per request, so the harness can be built before the
    // service exists.
    HandlerHarness(platform::Loop& loop, std::function<service::ServiceRoutes*()> service)
        : loop(loop), service(std::move(service)) {}

    // Sends the whole request and runs what is ready; a body goes with "Content-Type:
    // application/json" unless `contentType` says otherwise (empty: no such header).
    Connection& send(std::string method, std::string target, std::string body = {},
                     std::optional<std::string> contentType = std::nullopt) {
        auto& connection = start(std::move(method), std::move(target), std::move(body), std::move(contentType));
        loop.runReady();
        return connection;
    }

    // Hands the whole request to a new handler without running the loop.
    Connection& start(std::string method, std::string target, std::string body = {},
                      std::optional<std::string> contentType = std::nullopt) {
        // Held by pointer so that a Connection keeps its address when the vector grows; the
        // handler's channel and the references given to tests depend on that.
        auto& connection = *connections.emplace_back(std::make_unique<Connection>());
        connection.handler = std::make_unique<HTTPHandler>(
            loop, connection.channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, service()});
        HTTPRequestHead head;
        head.method = std::move(method);
        head.target = std::move(target);
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}};
        // Body "{}" with no type given yields application/json; an empty body, or an explicit "",
        // yields no header.
        auto type = contentType.value_or(body.empty() ? "" : "application/json");
        if (!type.empty()) head.headers.emplace_back("Content-Type", type);
        connection.handler->channelReadHead(std::move(head));
        if (!body.empty()) connection.handler->channelReadBody(body);
        connection.handler->channelReadEnd();
        return connection;
    }

    velkin::testing::ParsedReply answer(std::string method, std::string target, std::string body = {},
                                        std::optional<std::string> contentType = std::nullopt) {
        auto reply = send(std::move(method), std::move(target), std::move(body), std::move(contentType)).reply();
        if (!reply) ADD_FAILURE() << "no reply";
        // The failure above does not stop the test, so callers get a default reply to compare
        // against.
        return reply.value_or(velkin::testing::ParsedReply{});
    }

    static boost::json::object json(const velkin::testing::ParsedReply& reply) {
        boost::system::error_code error;
        auto value = boost::json::parse(reply.body, error);
        return !error && value.is_object() ? value.as_object() : boost::json::object{};
    }

    static std::string error(const velkin::testing::ParsedReply& reply) {
        auto body = json(reply);
        auto found = body.if_contains("error");
        // Falls back to the raw body, so a failed comparison shows what was really answered.
        return found && found->is_string() ? std::string(found->as_string()) : reply.body;
    }

    std::vector<std::unique_ptr<Connection>> connections;

private:
    platform::Loop& loop;
    std::function<service::ServiceRoutes*()> service;
};

}  // namespace velkin::api::testing
