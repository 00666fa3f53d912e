/*
 * Connects a client to a scripted server on one manually driven loop and writes chosen callbacks
 * down as strings, so that a test can compare whole lists. connect() has to come first: it plays
 * registration and joins to the end, then clears what they recorded. handle() sends lines and
 * returns the reports they caused, while sent() and advance() return lines the client wrote. All
 * of them rely on sync(), whose PING round trip marks the point where earlier lines are done.
 */
#pragma once
// A registered client on the scripted server whose message, status-line and roster reports
// are recorded as short texts. Shared by the WHO, multiline and robustness tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace velkin::irc {

class IRCDispatcherSession : public ::testing::Test {
protected:
    using Events = std::vector<std::string>;
    // Id of the first configured channel, and the one in which member() looks up nicknames.
    static constexpr const char* channelId = "5d7a4a1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

    // Members are destroyed in reverse order, so the client goes before the server and both go
    // before the loop they were given. Keep the loop first.
    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::FakeIRCServer server{loop};
    std::unique_ptr<IRCClient> client;
    Events events;
    int syncCount = 0;
    // Position in the server's transcript of the first line that sent() has not looked at yet.
    std::size_t seenLines = 0;
    // Read when the callback runs, so a test can change it at any time, though connect() clears
    // whatever was recorded earlier.
    bool recordMembers = true;
    // Profile reports are counted here and kept out of events, so expected lists need not allow
    // for them.
    int profileReports = 0;

    std::shared_ptr<velkin::testing::IRCClientRecorder> callbacks() {
        auto c = std::make_shared<velkin::testing::IRCClientRecorder>();
        c->onChannelLine = [this](const irc::ChannelLine& event) {
            const auto& who = event.sender;
            const auto& text = event.text;
            const bool own = event.origin == irc::Origin::own;
            const auto kind = velkin::testing::kindWord(event.kind);
            const auto& reference = event.reference;
            // Adds " via " and the nickname just when the reference carries a routing nickname;
            // otherwise the text ends with the kind.
            std::string routed = reference && reference->routingNickname ? " via " + *reference->routingNickname : "";
            events.push_back("message " + who.nickname + " [" + text + "] own=" + std::to_string(own) + " " +
                             kind.value_or("-") + routed);
            return Status{};
        };
        c->onDirectLine = [this](const irc::DirectLine& event) {
            const auto& who = event.sender;
            const auto& text = event.text;
            events.push_back("direct " + who.nickname + " [" + text + "]");
            return Status{};
        };
        c->onPrivateNotice = [this](const irc::PrivateNotice& event) {
            const auto& who = event.sender;
            const auto& text = event.text;
            events.push_back("notice " + who.nickname + " [" + text + "]");
            return Status{};
        };
        c->onServerLine = [this](const irc::ServerLine& event) {
            const auto& sender = event.sender;
            const auto& text = event.text;
            events.push_back("server " + sender + " [" + text + "]");
            return Status{};
        };
        c->onMembersChanged = [this](const std::string&) {
            if (recordMembers) events.push_back("members");
        };
        c->onProfilesChanged = [this] { ++profileReports; };
        return c;
    }

    model::NetworkConfiguration configuration(std::vector<std::string> channels) {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        // There are two ids, so the configuration takes at most two channels. connect() waits for
        // a JOIN for each name it is given, so pass no more than two.
        const char* ids[] = {channelId, "6e8b5b2f-2b3c-4d4e-9f0a-1b2c3d4e5f60"};
        for (std::size_t i = 0; i < channels.size() && i < 2; ++i)
            config.channels.push_back({ids[i], channels[i], true, std::nullopt});
        return config;
    }

    // Registers with the given capabilities and ISUPPORT tokens, and joins `channels`, each
    // with the names "@velkin alice bob". The WHO lines that the joins cause are left unread.
    void connect(std::string capabilities, std::vector<std::string> channels = {}, std::string isupport = "") {
        client = std::make_unique<IRCClient>(configuration(channels), loop, nullptr, std::nullopt, callbacks());
        client->connect();
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + capabilities);
        // With no capability on offer the client is expected to go straight to CAP END, without a
        // request.
        if (!capabilities.empty()) {
            auto request = server.expectPrefix("CAP REQ");
            ASSERT_TRUE(request);
            // Echoes exactly what followed "CAP REQ :", so of the offered capabilities those the
            // client asked for become active.
            server.send(":irc.test CAP velkin ACK :" + request->substr(std::string("CAP REQ :").size()));
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        if (!isupport.empty()) server.send(":irc.test 005 velkin " + isupport + " :are supported");
        server.send(":irc.test 376 velkin :End of MOTD");
        for (const auto& name : channels) {
            ASSERT_TRUE(server.expectLine("JOIN " + name));
            // The client's own JOIN coming back confirms the join. The names list after it makes
            // us operator, with alice and bob as plain members.
            server.send(":velkin!v@host JOIN " + name);
            server.send(":irc.test 353 velkin = " + name + " :@velkin alice bob");
            server.send(":irc.test 366 velkin " + name + " :End of NAMES");
        }
        sync();
        events.clear();
    }

    // Every line sent before has been handled once the server has the PONG.
    void sync() {
        // The counter makes each token different, so the PONG to an earlier PING cannot end this
        // wait too soon.
        const std::string token = "sync" + std::to_string(++syncCount);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    Events handle(std::initializer_list<std::string_view> lines) {
        events.clear();
        for (auto line : lines) server.send(line);
        sync();
        return events;
    }

    // The client's lines starting with `prefix` since the last call, sync lines aside.
    Events sent(std::string_view prefix = "WHO") {
        sync();
        const auto& all = server.transcript();
        Events lines;
        for (std::size_t i = seenLines; i < all.size(); ++i)
            if (all[i].starts_with(prefix)) lines.push_back(all[i]);
        // Moves past all lines, including those with another prefix: a later call with a different
        // prefix will not find them again.
        seenLines = all.size();
        return lines;
    }

    // Moves the manual clock and lets the client write what falls due.
    Events advance(platform::Duration by, std::string_view prefix = "WHO") {
        loop.advance(by);
        return sent(prefix);
    }

    // Null when the channel has no membership or the nickname is not in the roster. The lookup
    // folds the nickname with the client's current case mapping. The pointer leads into the
    // client's own roster, so read it before more lines are handled.
    const channels::ChannelRoster::Member* member(std::string_view nickname) {
        auto* membership = client->membershipWithID(channelId);
        if (!membership) return nullptr;
        auto it = membership->roster.live().find(model::ircFold(nickname, client->caseMapping()));
        return it == membership->roster.live().end() ? nullptr : &it->second;
    }
};

}  // namespace velkin::irc
