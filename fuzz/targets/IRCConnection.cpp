// One IRC connection as a whole, against a server made of the input: an IRCClient on the
// manual clock whose transports are scripted here. The server's lines reach it in reads cut
// where the input says, time passes between them, the connection fails and comes back on a
// later generation, and the service's requests come in between. The callbacks record what
// reaches them. Checked after every step: the client's tables stay within their limits;
// every line it writes is one IRC line (no CR, LF or NUL; at most 510 bytes after a tag
// section of at most 4094); no secret of the configuration, saved channel key or key given
// to a join appears in a text reported upward; and nothing of an earlier connection
// reaches the callbacks or the wire once a later one began.
//
// The input is a list of lines. A line that does not start with "~" is a server line, queued
// with CR LF after "$L", "$B" and "$T" are replaced by the last label, multiline batch and
// CTCP PING token the client wrote. A line "~<step> <argument>" is a step:
//
//   ~|         deliver the queued lines        ~/ n       from now on in reads of n bytes
//   ~- bytes   queue bytes without a line end  ~+ n  ~. n deliver, then n s (ms) pass
//   ~X         the server closes the link      ~N         the next attempt is refused
//   ~R [caps]  register: CAP LS (all or caps), every REQ acknowledged, SASL accepted,
//              welcome, ISUPPORT, end of MOTD
//   ~E [tags]  echo the last message lines written, with our source and these tags
//   ~O line    the previous link delivers the line late; ~Q it fails late, ~K it connects late
//   ~F         the next callback that stores fails
//
// and the service's requests ("=n" names the n-th saved channel, a key is "-" for none or
// the index of one of `joinKeys`):
//
//   ~j channel [key]  join       ~l n  leave      ~k n  close     ~s target text  send
//   ~m ~M target text multiline send, paced or not, lines cut at "\n"
//   ~w nick  WHOIS   ~c nick REQUEST args  CTCP   ~y a|p|d target  typing
//   ~e ~r ~u ~d target msgid text  edit, react, withdraw, delete
//   ~n nick  nickname   ~q line  raw line   ~p nicks  profiles   ~b n [e|I][!]  access list
//   ~i [!]  channel directory   ~g n action [text]  channel action   ~v  views   ~z  stop
//
// A first line "~P" makes the network plaintext and without SASL.

#include "FuzzSupport.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCLineDecoder.h"
#include "core/irc/IRCTransport.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/ClientCommand.h"
#include "core/model/ConnectCommand.h"
#include "core/model/MessageReply.h"
#include "core/model/Validation.h"
#include "tests/irc/IRCClientTestPeer.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velkin;
using irc::IRCClient;
using irc::IRCTransport;

// Distinctive secrets: none can come from anything else the connection reports.
constexpr std::string_view serverPassword = "srvpass-Q7x2m9";
constexpr std::string_view saslPassword = "saslpass-K4t8w1";
constexpr std::string_view commandPassword = "cmdpass-R5v1z";
constexpr std::string_view savedKey = "chankey-P3n6w";
// The keys a join request may carry; one of them is the saved key of another channel.
constexpr std::string_view joinKeys[] = {"joinkey-A8c2v", "joinkey-B1d7q", "chankey-P3n6w"};
constexpr std::string_view ownNick = "velkin";

std::size_t number(std::string_view text, std::size_t fallback, std::size_t most) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data()) return fallback;
    return std::min(value, most);
}

// The first word and the rest after one space.
std::pair<std::string_view, std::string_view> word(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// What a connection attempt of the client looks like from the server's side.
struct Link {
    IRCTransport::Events events;
    IRCTransport::Endpoint endpoint;
    irc::IRCLineDecoder decoder;
    bool connected = false;
    bool closed = false;  // the client closed or dropped its end, or the link failed
    std::vector<std::string> written;
    // Writes go out when the next step begins; those still waiting when the link closes fail.
    std::vector<Promise<void>> unsettled;

    void settleWrites() {
        for (auto& promise : std::exchange(unsettled, {})) promise.resolve();
    }
    void shut() {
        closed = true;
        for (auto& promise : std::exchange(unsettled, {})) promise.fail(APIError{503, "The IRC connection closed."});
    }
};

struct Server;

class ScriptedTransport final : public IRCTransport {
public:
    ScriptedTransport(Server& server, std::shared_ptr<Link> link) : server(server), link(std::move(link)) {}
    ~ScriptedTransport() override {
        if (!link->closed) link->shut();
    }
    platform::Future<void> write(std::string line) override;
    void close() override { link->shut(); }
    void closeAfterWrites(platform::Duration) override {
        link->settleWrites();
        link->shut();
    }

private:
    Server& server;
    std::shared_ptr<Link> link;
};

struct Server {
    platform::Loop loop{platform::Loop::Time::manual};
    std::vector<std::shared_ptr<Link>> links;
    std::string queued;
    std::size_t cut = 0;  // bytes per read; 0 delivers everything at once
    bool refuseNext = false;
    bool failNextStore = false;
    // Set while events of an earlier connection are delivered: nothing may come of them.
    bool stale = false;
    std::string lastLabel, lastBatch, lastPingToken;
    int messageIds = 0;
    int channelIds = 2;  // the configured ones are c0 to c2

    // The secrets no text reported upward may hold: the configuration's, the channel keys
    // saved for reconnecting, and the keys joins were given on the current connection.
    std::set<std::string> configured;
    std::map<std::string, std::optional<std::string>> savedKeys;  // by channel id
    std::set<std::string> typedKeys;

    std::shared_ptr<irc::IRCStrictTransportSecurity> policies = std::make_shared<irc::IRCStrictTransportSecurity>();
    std::unique_ptr<IRCClient> client;

    Link* current() { return links.empty() ? nullptr : links.back().get(); }

    std::unique_ptr<IRCTransport> open(const IRCTransport::Endpoint& endpoint, IRCTransport::Events events) {
        FUZZ_CHECK(!stale);
        auto link = std::make_shared<Link>();
        link->endpoint = endpoint;
        link->events = std::move(events);
        links.push_back(link);
        // A new connection knows none of the keys typed for the last one.
        typedKeys.clear();
        return std::make_unique<ScriptedTransport>(*this, std::move(link));
    }

    void written(Link& link, const std::string& line) {
        FUZZ_CHECK(!stale);
        FUZZ_CHECK(&link == current());
        FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
        std::string_view body = line;
        if (body.starts_with('@')) {
            const auto space = body.find(' ');
            FUZZ_CHECK(space != std::string_view::npos);
            // The tag section with its "@" and its space.
            FUZZ_CHECK(space + 1 <= 4094);
            body.remove_prefix(space + 1);
        }
        FUZZ_CHECK(body.size() <= 510);
        const auto message = model::IRCMessage::parse(line);
        FUZZ_CHECK(message.has_value());
        if (auto label = message->tags.find("label"); label != message->tags.end()) lastLabel = label->second;
        if (message->command == "BATCH" && !message->parameters.empty() && message->parameters[0].starts_with('+'))
            lastBatch = message->parameters[0].substr(1);
        if (message->command == "PRIVMSG" && message->parameters.size() == 2 &&
            message->parameters[1].starts_with("\x01PING ") && message->parameters[1].ends_with('\x01'))
            lastPingToken = message->parameters[1].substr(6, message->parameters[1].size() - 7);
        link.written.push_back(line);
    }

    // ---- Secrets ----

    // A text the service stores or shows: no secret at all.
    void shown(std::string_view text) const {
        for (const auto& secret : configured) FUZZ_CHECK(!contains(text, secret));
        for (const auto& [id, key] : savedKeys)
            if (key) FUZZ_CHECK(!contains(text, *key));
        for (const auto& secret : typedKeys) FUZZ_CHECK(!contains(text, secret));
    }
    // A status sentence: the service hides the configuration's secrets itself, the client
    // those it learned (the channel keys).
    void status(std::string_view text) const {
        for (const auto& [id, key] : savedKeys)
            if (key) FUZZ_CHECK(!contains(text, *key));
        for (const auto& secret : typedKeys) FUZZ_CHECK(!contains(text, secret));
    }
    Status storing() {
        if (!failNextStore) return {};
        failNextStore = false;
        return APIError{500, "The store is full."};
    }
    // Every callback: nothing of an earlier connection may reach it.
    void reached() const { FUZZ_CHECK(!stale); }

    // Every report is checked as the service would take it.
    class Events final : public irc::IRCClientEvents {
    public:
        explicit Events(Server& server) : server(server) {}

        std::optional<Future<void>> connectCommand(const std::string& command, IRCClient& client) override {
            server.reached();
            auto& loop = server.loop;
            // As the service runs a saved private message: written straight to the server.
            auto parsed = model::ConnectCommand::parse(command);
            if (!parsed) return makeReadyFuture<void>(loop, APIError{400, "The saved connect command is invalid."});
            const auto* direct = parsed->as<model::ClientCommand::Direct>();
            if (!direct || !direct->text) return makeReadyFuture<void>(loop, {});
            auto line = model::MessageReplies::line(*direct->text, direct->nickname, std::nullopt,
                                                    model::MessageReplies::TagSupport::no);
            if (!line) return makeReadyFuture<void>(loop, line.error());
            return client.write(std::move(*line));
        }
        Status outgoingIdentity(const irc::OutgoingIdentity&) override {
            server.reached();
            return server.storing();
        }
        Result<irc::InteractionEffect> interaction(const irc::ReceivedInteraction& event) override {
            server.reached();
            if (const auto* edit = std::get_if<model::IRCMessageInteraction::Edit>(&event.interaction.action))
                server.shown(edit->text);
            if (const auto* redact = std::get_if<model::IRCMessageInteraction::Redact>(&event.interaction.action))
                if (redact->reason) server.shown(*redact->reason);
            if (auto failed = server.storing(); !failed) return failed.error();
            model::ChatMessage message;
            message.id = 1;
            message.text = "stored";
            return irc::InteractionEffect(message);
        }
        void interactionSupportChanged() override { server.reached(); }
        void status(const irc::StatusChange& event) override {
            server.reached();
            using model::ConnectionStatus;
            const auto state = event.status;
            FUZZ_CHECK(state == ConnectionStatus::connecting || state == ConnectionStatus::reconnecting ||
                       state == ConnectionStatus::connected || state == ConnectionStatus::error);
            if (event.error) server.status(*event.error);
        }
        void membership(const irc::MembershipChange& event) override {
            server.reached();
            if (event.error) server.shown(*event.error);
        }
        void joinFailure(const irc::JoinFailureChange&) override { server.reached(); }
        Result<bool> invitation(const irc::ReceivedInvitation&) override {
            server.reached();
            if (auto failed = server.storing(); !failed) return failed.error();
            return true;
        }
        Status ownJoin(const std::string&) override {
            server.reached();
            return server.storing();
        }
        Status channelLine(const irc::ChannelLine& event) override {
            server.reached();
            server.shown(event.text);
            return server.storing();
        }
        Result<bool> ctcp(const irc::CTCPQuery&) override {
            server.reached();
            if (auto failed = server.storing(); !failed) return failed.error();
            return true;
        }
        Status directLine(const irc::DirectLine& event) override {
            server.reached();
            server.shown(event.text);
            return server.storing();
        }
        Status privateNotice(const irc::PrivateNotice& event) override {
            server.reached();
            server.shown(event.text);
            return server.storing();
        }
        Status peerNickname(const irc::PeerNickname&) override {
            server.reached();
            return server.storing();
        }
        Status caseMapping(model::IRCCaseMapping) override {
            server.reached();
            return server.storing();
        }
        void directError(const irc::DirectError& event) override {
            server.reached();
            server.shown(event.text);
        }
        void membersChanged(const std::string&) override { server.reached(); }
        void profilesChanged() override { server.reached(); }
        void typing(const irc::PeerTyping&) override { server.reached(); }
        void typingCleared(const irc::TypingCleared&) override { server.reached(); }
        void typingSupportChanged(bool) override { server.reached(); }
        void managementChanged(const irc::ManagementChange&) override { server.reached(); }
        Status channelKeyChanged(const irc::ChannelKeyChange& event) override {
            server.reached();
            if (auto failed = server.storing(); !failed) return failed;
            // Only a key this target chose is worth tracking: any other came from the server.
            const auto& key = event.key;
            const bool ours = key && std::ranges::find(joinKeys, *key) != std::end(joinKeys);
            server.savedKeys[event.conversationId] = ours ? key : std::nullopt;
            return Status{};
        }
        Status activity(const irc::ChannelActivity& event) override {
            server.reached();
            server.shown(event.text);
            return server.storing();
        }
        Status serverLine(const irc::ServerLine& event) override {
            server.reached();
            server.shown(event.text);
            return server.storing();
        }
        void lineGroup(std::function<std::size_t()> deliver, std::function<void(const Status&)> stored) override {
            (void)deliver();
            stored(server.storing());
        }

    private:
        Server& server;
    };
    std::shared_ptr<irc::IRCClientEvents> callbacks() { return std::make_shared<Events>(*this); }

    // ---- The server's side of the link ----

    void settle() {
        // Posted work may post more; a bound keeps a livelock from hanging the fuzzer.
        for (int round = 0; round < 1000; ++round)
            if (loop.runReady() == 0) return;
        FUZZ_CHECK(!"the loop never went idle");
    }

    // The client's newest attempt connects unless the input refuses it.
    void connectPending() {
        auto* link = current();
        if (!link || link->connected || link->closed) return;
        link->connected = true;
        if (refuseNext) {
            refuseNext = false;
            link->shut();
            link->events.failed(APIError{503, "Connection refused"});
        } else {
            link->events.connected();
        }
        settle();
    }

    void deliver(Link& link, std::string_view bytes) {
        link.decoder.append(bytes);
        bool failed = false;
        const std::function<std::size_t()> lines = [&] {
            std::size_t count = 0;
            while (!link.closed) {
                auto next = link.decoder.next();
                if (!next) {
                    failed = true;
                    return count;
                }
                if (!*next) return count;
                ++count;
                // This transport has no later turns: a line's rest runs to its end at once.
                if (auto rest = link.events.line(std::move(**next)))
                    while (!link.closed && !rest()) {
                    }
            }
            return count;
        };
        auto group = link.events.lineGroup;
        group(lines);
        if (failed && !link.closed) {
            link.shut();
            link.events.failed(APIError{400, "IRC server sent an oversized line."});
        }
    }

    void flush() {
        connectPending();
        auto* link = current();
        if (queued.empty() || !link || link->closed || !link->connected) {
            queued.clear();
            return;
        }
        std::string_view rest = queued;
        while (!rest.empty() && !link->closed) {
            const auto size = cut == 0 ? rest.size() : std::min(cut, rest.size());
            deliver(*link, rest.substr(0, size));
            rest.remove_prefix(size);
            settle();
            check();
        }
        queued.clear();
    }

    void queue(std::string line) {
        replaceAll(line, "$L", lastLabel);
        replaceAll(line, "$B", lastBatch);
        replaceAll(line, "$T", lastPingToken);
        queued += line;
        queued += "\r\n";
    }

    // Answers registration as a willing server would: every capability asked for, SASL PLAIN
    // accepted, then the welcome, ISUPPORT and the end of the MOTD.
    void registerClient(std::string_view listing) {
        flush();
        auto* link = current();
        if (!link || link->closed || !link->connected) return;
        std::string caps(listing);
        if (caps.empty()) {
            caps = "sasl=PLAIN,EXTERNAL draft/multiline=max-bytes=4096,max-lines=24";
            for (const auto& name : irc::IRCRegistration::supported())
                if (name != "draft/multiline") caps += " " + name;
        }
        std::size_t read = link->written.size();
        queue(":irc.test CAP * LS :" + caps);
        flush();
        for (int round = 0; round < 16 && !link->closed; ++round) {
            std::vector<std::string> lines(link->written.begin() + static_cast<std::ptrdiff_t>(read), link->written.end());
            read = link->written.size();
            bool ended = false;
            for (const auto& line : lines) {
                if (line.starts_with("CAP REQ :")) queue(":irc.test CAP " + std::string(ownNick) + " ACK :" + line.substr(9));
                if (line == "AUTHENTICATE PLAIN") queue("AUTHENTICATE +");
                if (line.starts_with("AUTHENTICATE ") && line != "AUTHENTICATE PLAIN")
                    queue(":irc.test 903 " + std::string(ownNick) + " :SASL authentication successful");
                if (line == "CAP END") ended = true;
            }
            if (ended) {
                const std::string nick(ownNick);
                queue(":irc.test 001 " + nick + " :Welcome to the test network");
                queue(":irc.test 005 " + nick +
                      " CHANTYPES=#& PREFIX=(qaohv)~&@%+ CHANMODES=beI,k,l,imnpst STATUSMSG=~&@%+ MONITOR=8 WHOX "
                      "TOPICLEN=300 KEYLEN=32 CASEMAPPING=rfc1459 :are supported by this server");
                queue(":irc.test 376 " + nick + " :End of /MOTD command.");
                flush();
                return;
            }
            if (queued.empty()) return;
            flush();
        }
    }

    // The server echoes the client's last message lines back with our source.
    void echo(std::string_view tags) {
        auto* link = current();
        if (!link) return;
        std::vector<std::string> echoes;
        for (auto it = link->written.rbegin(); it != link->written.rend() && echoes.size() < 64; ++it) {
            auto message = model::IRCMessage::parse(*it);
            if (!message) continue;
            const auto& command = message->command;
            if (command != "PRIVMSG" && command != "NOTICE" && command != "TAGMSG" && command != "REDACT" &&
                command != "BATCH")
                continue;
            std::string rest = *it;
            std::string lineTags;
            if (rest.starts_with('@')) {
                const auto space = rest.find(' ');
                lineTags = rest.substr(1, space - 1);
                rest = rest.substr(space + 1);
            }
            std::string all = "msgid=m" + std::to_string(++messageIds);
            if (!lineTags.empty()) all += ";" + lineTags;
            if (!tags.empty()) all += ";" + std::string(tags);
            echoes.push_back("@" + all + " :" + client->nick() + "!vk@velkin.test " + rest);
            if (command == "BATCH" && message->parameters.size() >= 1 && message->parameters[0].starts_with('+')) break;
            if (command != "BATCH" && !message->tags.contains("batch")) break;
        }
        for (auto it = echoes.rbegin(); it != echoes.rend(); ++it) queue(*it);
    }

    // Events of the connection before the current one, as a transport late to stop might
    // deliver them.
    void staleEvent(char kind, std::string_view line) {
        if (links.size() < 2) return;
        auto& old = *links[links.size() - 2];
        auto* now = current();
        const bool wasClosed = now->closed;
        if (kind == 'O') {
            // The group is the transport's wrapper and may still run; what it delivers must
            // come to nothing.
            old.events.lineGroup([&] {
                stale = true;
                (void)old.events.line(std::string(line));
                stale = false;
                return std::size_t{1};
            });
        } else {
            stale = true;
            if (kind == 'Q')
                old.events.failed(APIError{503, "The IRC connection closed."});
            else
                old.events.connected();
            stale = false;
        }
        FUZZ_CHECK(now == current() && now->closed == wasClosed);
        settle();
    }

    // ---- Checks ----

    void check() const {
        if (!client) return;
        const auto sizes = irc::IRCClientTestPeer::tableSizes(*client);
        FUZZ_CHECK(sizes.joinSecrets <= IRCClient::maximumJoinSecrets);
        FUZZ_CHECK(sizes.pendingInteractions <= irc::IRCPendingInteractions::maximum);
        FUZZ_CHECK(sizes.ctcpPings <= IRCClient::maximumCTCPPings);
        FUZZ_CHECK(sizes.unfinishedWho <= irc::IRCWhoRefresh::maximumUnfinished);
        FUZZ_CHECK(sizes.profileLookups <= IRCClient::maximumProfileLookups);
        FUZZ_CHECK(sizes.openMultilineBatches <= ircext::IRCMultilineReceiver::maximumOpenBatches);
        const int whoToken = irc::IRCClientTestPeer::whoToken(*client);
        FUZZ_CHECK(whoToken >= 1 && whoToken <= irc::IRCWhoRefresh::maximumToken);
        const auto& registration = client->registration();
        // Past the limit only the names the client asks for are still taken in.
        FUZZ_CHECK(registration.availableCapabilities().size() <=
                   irc::IRCRegistration::maximumOfferedNames + irc::IRCRegistration::supported().size() + 1);
        FUZZ_CHECK(registration.capabilityValues().size() <= registration.availableCapabilities().size());
        const auto& echoes = irc::IRCClientTestPeer::outgoingEchoes(*client);
        FUZZ_CHECK(echoes.pending().size() <= model::OutgoingMessageEchoes::maximumPending);
        FUZZ_CHECK(echoes.batchLabelCount() <= model::OutgoingMessageEchoes::maximumBatchLabels);
        const auto& monitor = client->monitorState();
        FUZZ_CHECK(monitor.subscribed().size() <= ircext::IRCMonitor::maximumLimit);
        if (monitor.limit()) FUZZ_CHECK(monitor.subscribed().size() <= *monitor.limit());
        FUZZ_CHECK(monitor.rejected().size() <= ircext::IRCMonitor::maximumLimit);
        // Policies are kept per host, and the client knows one.
        FUZZ_CHECK(policies->policies().size() <= 1);
        for (const auto& membership : client->memberships())
            FUZZ_CHECK(membership->roster.live().size() <= channels::ChannelRoster::maximumCollected);
    }

    // ---- Requests of the service ----

    model::ChannelConfiguration* channelAt(std::string_view index) {
        auto& channels = configuration.channels;
        if (channels.empty()) return nullptr;
        return &channels[number(index, 0, 255) % channels.size()];
    }

    // A conversation's target as the service holds it: a channel name or a nickname.
    static bool conversationTarget(std::string_view target) {
        return model::Validation::channel(target) || model::Validation::serverNickname(target);
    }

    template <class T>
    void watch(Future<T> future) {
        future.onSettled([this](Result<T> result) {
            if (!result) shown(result.error().description);
        });
    }
    void watch(Future<irc::RawWriteOutcome> future) {
        future.onSettled([this](Result<irc::RawWriteOutcome> result) {
            if (!result) return shown(result.error().description);
            if (!*result) shown(result->error().reason.description);
        });
    }

    void request(char step, std::string_view argument) {
        auto& c = *client;
        switch (step) {
        case 'j': {
            auto [name, key] = word(argument);
            if (!model::Validation::channel(name)) return;
            std::optional<std::string> password;
            if (key == "-")
                password = "";
            else if (!key.empty())
                password = std::string(joinKeys[number(key, 0, 255) % std::size(joinKeys)]);
            if (!c.validateJoin(name, password)) return;
            auto saved = std::ranges::find_if(configuration.channels, [&](const auto& channel) {
                return model::ircFold(channel.name, c.caseMapping()) == model::ircFold(name, c.caseMapping());
            });
            if (saved == configuration.channels.end()) {
                if (configuration.channels.size() >= 16) return;
                configuration.channels.push_back(model::ChannelConfiguration{
                    "c" + std::to_string(++channelIds), std::string(name), true, std::nullopt});
                saved = configuration.channels.end() - 1;
            }
            saved->enabled = true;
            if (auto known = savedKeys.find(saved->id); known != savedKeys.end()) saved->joinKey = known->second;
            if (password && !password->empty()) typedKeys.insert(*password);
            (void)c.join(*saved, password);
            return;
        }
        case 'l':
            if (auto* channel = channelAt(argument)) c.leave(channel->id);
            return;
        case 'k':
            // The service forgets a closed channel, its key with it.
            if (auto* channel = channelAt(argument)) {
                const std::string id = channel->id;
                std::erase_if(configuration.channels, [&](const auto& saved) { return saved.id == id; });
                savedKeys.erase(id);
                c.closeMembership(id);
            }
            return;
        case 's':
        case 'm':
        case 'M': {
            auto [target, text] = word(argument);
            std::string body(text);
            replaceAll(body, "\\n", "\n");
            const bool multiline = step != 's';
            std::optional<std::string> nickname;
            std::string conversation;
            std::string wire;
            if (target.starts_with('=')) {
                auto* channel = channelAt(target.substr(1));
                if (!channel) return;
                conversation = channel->id;
                wire = channel->name;
            } else {
                if (!model::Validation::nickname(target)) return;
                nickname = std::string(target);
                conversation = "d0";
                wire = *nickname;
            }
            if (!multiline && !model::Validation::messageText(body)) return;
            if (!c.validateMessage(body, wire, std::nullopt, multiline)) return;
            watch(c.sendMessage(body, conversation, nickname, std::nullopt, ++messageIds, multiline, step == 'm'));
            return;
        }
        case 'w':
            if (model::Validation::nickname(argument)) watch(c.whois(std::string(argument)).then([this](ircext::WhoisResult r) {
                FUZZ_CHECK(r.details.size() <= ircext::WhoisLookup::maximumDetails);
                FUZZ_CHECK(r.channels.size() <= ircext::WhoisLookup::maximumChannels);
                for (const auto& detail : r.details) shown(detail.value);
                for (const auto& channel : r.channels) shown(channel);
                if (r.profile) {
                    for (const auto* text : {&r.profile->realname, &r.profile->awayMessage, &r.profile->username})
                        if (*text) shown(**text);
                }
                if (r.error) shown(*r.error);
            }));
            return;
        case 'c': {
            auto query = model::CTCP::query(argument);
            if (query) watch(c.sendCTCP(query->request, query->nickname));
            return;
        }
        case 'y': {
            auto [state, target] = word(argument);
            if (!conversationTarget(target)) return;
            const auto status = state == "a"   ? ircext::TypingStatus::active
                                : state == "p" ? ircext::TypingStatus::paused
                                               : ircext::TypingStatus::done;
            c.sendTyping(status, std::string(target));
            return;
        }
        case 'e':
        case 'r':
        case 'u':
        case 'd': {
            auto [target, rest] = word(argument);
            auto [id, text] = word(rest);
            if (!conversationTarget(target)) return;
            model::IRCMessageInteraction action;
            if (step == 'e')
                action.action = model::IRCMessageInteraction::Edit{std::string(id), std::string(text)};
            else if (step == 'd')
                action.action = model::IRCMessageInteraction::Redact{
                    std::string(id), text.empty() ? std::nullopt : std::optional<std::string>(text)};
            else
                action.action = model::IRCMessageInteraction::Reaction{std::string(id), std::string(text), step == 'r'};
            // The service checks the action's line with a throw-away label first.
            if (!action.line(target, "00000000-0000-0000-0000-000000000000")) return;
            watch(c.sendInteraction(action, std::string(target), ++messageIds));
            return;
        }
        case 'n':
            if (model::Validation::nickname(argument)) watch(c.changeNickname(std::string(argument)));
            return;
        case 'q':
            watch(c.sendRaw(std::string(argument)));
            return;
        case 'p': {
            std::vector<std::string> nicknames;
            for (auto piece : fuzz::split(argument, ' '))
                if (model::Validation::nickname(piece)) nicknames.emplace_back(piece);
            c.requestProfiles(nicknames, c.caseMapping());
            irc::IRCClientTestPeer::retainProfileLookups(c, nicknames);
            for (const auto& [key, profile] : c.profiles(nicknames, c.caseMapping())) (void)profile;
            return;
        }
        case 'b': {
            auto [index, mode] = word(argument);
            auto* channel = channelAt(index);
            if (!channel) return;
            channels::ChannelBanQuery query;
            query.networkId = configuration.id;
            query.conversationId = channel->id;
            query.refresh = mode.ends_with('!');
            query.mode = mode.starts_with('e')   ? channels::ChannelListMode::exception
                         : mode.starts_with('I') ? channels::ChannelListMode::inviteException
                                                 : channels::ChannelListMode::ban;
            c.channelBans(query).onSettled([this](Result<std::vector<channels::ChannelBan>> rows) {
                if (!rows) return shown(rows.error().description);
                FUZZ_CHECK(rows->size() <= channels::ChannelBans::maximumRows);
            });
            return;
        }
        case 'i': {
            auto page = c.startChannelDirectory(argument == "!");
            if (!page) shown(page.error().description);
            return;
        }
        case 'g': {
            auto [index, rest] = word(argument);
            auto [action, text] = word(rest);
            auto* channel = channelAt(index);
            if (!channel) return;
            model::ChannelManagementRequest change;
            change.networkId = configuration.id;
            change.conversationId = channel->id;
            change.action = std::string(action);
            if (!text.empty()) {
                change.text = std::string(text);
                change.nickname = std::string(text);
                change.mask = std::string(text);
            }
            change.enabled = !text.starts_with('-');
            change.limit = static_cast<std::int64_t>(number(text, 10, 100000));
            change.mode = "o";
            watch(c.manageChannel(change));
            return;
        }
        case 'v':
            for (const auto& channel : configuration.channels) (void)c.members(channel.id);
            (void)c.interactionContext();
            (void)c.multilineLimits();
            return;
        case 'z':
            c.stop();
            return;
        default:
            return;
        }
    }

    model::NetworkConfiguration configuration;

    void step(std::string_view line) {
        if (auto* link = current()) link->settleWrites();
        settle();
        if (!line.starts_with('~') || line.size() < 2) {
            queue(std::string(line));
            return;
        }
        const char kind = line[1];
        auto argument = line.substr(2);
        if (argument.starts_with(' ')) argument.remove_prefix(1);
        switch (kind) {
        case '|':
            flush();
            break;
        case '/':
            cut = number(argument, 0, 1 << 16);
            break;
        case '-':
            queued += argument;
            break;
        case '+':
        case '.':
            flush();
            loop.advance(kind == '+' ? platform::Duration(std::chrono::seconds(number(argument, 1, 999)))
                                     : platform::Duration(std::chrono::milliseconds(number(argument, 1, 999))));
            settle();
            break;
        case 'X':
            flush();
            if (auto* link = current(); link && link->connected && !link->closed) {
                link->shut();
                link->events.failed(APIError{503, "The IRC connection closed."});
            }
            settle();
            break;
        case 'N':
            refuseNext = true;
            break;
        case 'R':
            registerClient(argument);
            break;
        case 'E':
            echo(argument);
            break;
        case 'O':
        case 'Q':
        case 'K':
            flush();
            staleEvent(kind, argument);
            break;
        case 'F':
            failNextStore = true;
            break;
        default:
            flush();
            if (client && client->enabled()) request(kind, argument);
            settle();
            break;
        }
        check();
    }
};

platform::Future<void> ScriptedTransport::write(std::string line) {
    if (link->closed || !link->connected)
        return makeReadyFuture<void>(server.loop, APIError{503, "The IRC connection closed."});
    server.written(*link, line);
    auto [promise, future] = makePromise<void>(server.loop);
    link->unsettled.push_back(std::move(promise));
    return std::move(future);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lines = fuzz::split(fuzz::bytes(data, size), '\n');
    // Long inputs only repeat what short ones reach, slower.
    if (lines.size() > 400) return 0;
    Server server;
    const bool plaintext = !lines.empty() && lines.front() == "~P";

    auto& config = server.configuration;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "irc.test";
    config.port = plaintext ? 6667 : 6697;
    config.tls = !plaintext;
    config.nick = std::string(ownNick);
    config.ident = "vk";
    config.realName = "Velkin Fuzz";
    config.serverPassword = std::string(serverPassword);
    if (!plaintext) config.sasl = model::SASLCredentials{"velkinacct", std::string(saslPassword)};
    config.connectCommands = std::vector<std::string>{"/msg NickServ IDENTIFY velkinacct " + std::string(commandPassword)};
    config.channels = {
        model::ChannelConfiguration{"c0", "#alpha", true, std::string(savedKey)},
        model::ChannelConfiguration{"c1", "#beta", true, std::nullopt},
        model::ChannelConfiguration{"c2", "&gamma", false, std::nullopt},
    };
    server.configured = {std::string(serverPassword), std::string(commandPassword)};
    if (config.sasl) server.configured.insert(std::string(saslPassword));
    server.savedKeys["c0"] = std::string(savedKey);

    server.client = std::make_unique<IRCClient>(
        config, server.loop, nullptr, std::nullopt, server.callbacks(), server.policies, nullptr, nullptr,
        [&server](const IRCTransport::Endpoint& endpoint, IRCTransport::Events events) {
            return server.open(endpoint, std::move(events));
        });
    server.client->connect();
    server.settle();
    for (auto line : lines) server.step(line);
    server.flush();
    server.check();
    server.client->stop();
    server.settle();
    server.client.reset();
    server.settle();
    return 0;
}
