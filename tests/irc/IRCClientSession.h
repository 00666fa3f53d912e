/*
 * Drives a client through connection and registration on a manually timed loop and keeps what it
 * reports in plain lists that a test can compare. A test calls start with a configuration, then
 * registerWith, which plays the server's half of the handshake. The handlers built by callbacks()
 * append to the lists as the loop runs, and waitForStatus and settle run that loop until a report
 * or a result has arrived.
 */
#pragma once
// A registered IRC client against the scripted server, with every membership, own-message
// and connect-command report recorded. Shared by the client's channel, message and
// connect-command tests.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/irc/IRCClient.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace velkin::irc {

using namespace std::chrono_literals;

class IRCClientSession : public ::testing::Test {
protected:
    // The status is kept as its wire name, such as "joined", so tests compare it with plain
    // strings; the defaulted comparison lets them match whole reports.
    struct ChannelReport {
        std::string id;
        std::string status;
        std::optional<std::string> error;
        bool operator==(const ChannelReport&) const = default;
    };
    struct StatusReport {
        std::string status;
        std::optional<std::string> error;
        bool operator==(const StatusReport&) const = default;
    };
    struct IdentityReport {
        std::int64_t messageId;
        std::string scope;
        model::IRCMessageReference reference;
    };

    // Declared first because the server is built from it, and members are destroyed in reverse, so
    // the client and then the server go before the loop.
    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::FakeIRCServer server{loop};
    std::unique_ptr<IRCClient> client;

    std::vector<StatusReport> statuses;
    // Kept in order of arrival with repeats for the same id; lastReport relies on that order.
    std::vector<ChannelReport> channelReports;
    std::vector<std::pair<std::string, std::optional<channels::ChannelJoinFailure>>> failures;
    std::vector<std::string> ownJoins;
    std::vector<std::pair<std::string, std::optional<std::string>>> keyChanges;
    std::vector<IdentityReport> identities;
    // The messages each ended connection reported unconfirmed, by id.
    std::vector<std::vector<std::int64_t>> unconfirmed;
    // Not filled by callbacks(), unlike the lists above; a connectRunner can append to it.
    std::vector<std::string> connectCommands;
    // Returned from the key change handler and read at the time of each call, so a test can still
    // change it after start().
    Status keySaveResult;
    // Copied into the recorder by callbacks(), so it has to be set before start(); a later change
    // does not reach the running client.
    std::optional<std::function<Future<void>(const std::string&, IRCClient&)>> connectRunner;

    static constexpr const char* networkID = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";

    static model::ChannelConfiguration channel(std::string id, std::string name,
                                               std::optional<std::string> key = std::nullopt, bool enabled = true) {
        model::ChannelConfiguration c;
        c.id = std::move(id);
        c.name = std::move(name);
        c.joinKey = std::move(key);
        c.enabled = enabled;
        return c;
    }

    model::NetworkConfiguration configuration(std::vector<model::ChannelConfiguration> channels = {}) {
        model::NetworkConfiguration config;
        config.id = networkID;
        config.host = "127.0.0.1";
        // Taken from the running fake server, so the client connects to this fixture's own
        // instance.
        config.port = server.port();
        config.tls = false;
        // registerWith addresses its CAP ACK and 001 lines to this same nick, so the two must
        // change together.
        config.nick = "velkin";
        config.channels = std::move(channels);
        return config;
    }

    // The handlers reach the lists through the captured fixture pointer, so the recorder must not
    // be called once the fixture is gone.
    std::shared_ptr<velkin::testing::IRCClientRecorder> callbacks() {
        auto c = std::make_shared<velkin::testing::IRCClientRecorder>();
        c->onStatus = [this](const irc::StatusChange& event) {
            const auto& status = event.status;
            const auto& error = event.error;
            statuses.push_back({std::string(model::wireName(status)), error});
        };
        // These three handlers leave no record, so a test that needs such an event has to observe
        // it in some other way.
        c->onCaseMapping = [](model::IRCCaseMapping) { return Status{}; };
        c->onTypingSupportChanged = [](bool) {};
        c->onInteractionSupportChanged = [] {};
        c->onMembership = [this](const irc::MembershipChange& event) {
            const auto& id = event.conversationId;
            const auto& status = event.status;
            const auto& error = event.error;
            channelReports.push_back({id, std::string(model::wireName(status)), error});
        };
        c->onJoinFailure = [this](const irc::JoinFailureChange& event) {
            const auto& id = event.conversationId;
            const auto& failure = event.failure;
            failures.emplace_back(id, failure);
        };
        c->onOwnJoin = [this](const std::string& name) {
            ownJoins.push_back(name);
            return Status{};
        };
        c->onChannelKeyChanged = [this](const irc::ChannelKeyChange& event) {
            const auto& id = event.conversationId;
            const auto& key = event.key;
            keyChanges.emplace_back(id, key);
            return keySaveResult;
        };
        c->onOutgoingIdentity = [this](const irc::OutgoingIdentity& event) {
            const auto& id = event.localMessageId;
            const auto& scope = event.scope;
            const auto& reference = event.reference;
            identities.push_back({id, scope, reference});
            return Status{};
        };
        c->onMessagesUnconfirmed = [this](const std::vector<irc::UnconfirmedMessage>& messages) {
            // Each call adds one entry, even when it carries no messages, so the size of the outer
            // list counts the reports and not the messages.
            std::vector<std::int64_t> ids;
            for (const auto& message : messages) ids.push_back(message.localMessageId);
            unconfirmed.push_back(std::move(ids));
        };
        // Without a runner the recorder's own onConnectCommand is left as it was.
        if (connectRunner) c->onConnectCommand = *connectRunner;
        return c;
    }

    // A second call builds the new client before the old one is destroyed, and the lists keep what
    // was recorded earlier.
    void start(model::NetworkConfiguration config) {
        client = std::make_unique<IRCClient>(std::move(config), loop, nullptr, std::nullopt, callbacks());
        client->connect();
    }

    // Registers offering `capabilities` (all acknowledged); the welcome is the last line sent.
    void registerWith(std::string_view capabilities = "") {
        // Returns void because the ASSERT macros need it. With "message-tags" the exchange is LS,
        // REQ, ACK, END, 001; with an empty string no request is expected and the client goes from
        // LS straight to CAP END.
        ASSERT_TRUE(server.waitForClient());
        // Uses nextLine because this must be the very first line the client sends.
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + std::string(capabilities));
        if (!capabilities.empty()) {
            // Only the start of the request is checked, so the order of the requested names is not
            // pinned.
            ASSERT_TRUE(server.expectPrefix("CAP REQ"));
            server.send(":irc.test CAP velkin ACK :" + std::string(capabilities));
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        // Sending the welcome does not register the client by itself; the loop has to run until
        // the client has read it, or the test would act too early.
        ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
    }

    // The last status a membership reported.
    std::optional<ChannelReport> lastReport(std::string_view id) const {
        // Searches from the back, so with "joining" followed by "joined" for one id it returns
        // "joined". The result is a copy and stays valid when the list grows.
        for (auto it = channelReports.rbegin(); it != channelReports.rend(); ++it)
            if (it->id == id) return *it;
        return std::nullopt;
    }

    bool waitForStatus(std::string_view id, std::string_view status) {
        // Looks at the latest report for the id only, so a status that has already been replaced
        // by another does not count. The result is false when the loop gives up first.
        return loop.runUntil([&] {
            auto last = lastReport(id);
            return last && last->status == status;
        });
    }

    // Settles a future by running the loop; the result, or 599 when it never settled.
    template <class T>
    Result<T> settle(Future<T> future) {
        // Stays empty until the future settles, which tells "no answer yet" apart from a failed
        // result.
        std::optional<Result<T>> result;
        future.onSettled([&](Result<T> s) { result = std::move(s); });
        // Handing back an error instead of waiting on lets the caller's own check fail, as 599
        // differs from an expected status such as 400.
        if (!loop.runUntil([&] { return result.has_value(); })) return APIError{599, "unsettled"};
        return *result;
    }
};

}  // namespace velkin::irc
