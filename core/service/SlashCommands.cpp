// Slash commands: the checks every command passes (client id, network, receipts of other
// kinds of action, the selected conversation), then the part of the service that owns the
// command or the network's IRC connection.

#include <algorithm>
#include <cassert>

#include "core/channels/ChannelRequests.h"
#include "core/irc/IRCClient.h"
#include "core/model/IRCCaseMapping.h"
#include "core/service/ConversationNames.h"
#include "core/service/SlashCommands.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Answered to /help as a notice, with no network involved. The text is a plain literal, tied
// neither to the parser nor to the branches in `command`, so a command added there must be added
// here by hand.
constexpr const char* helpText =
    "/join [#channel [password]] \u2014 join this channel, or a named channel on this network\n"
    "/invite nickname [#channel] \u2014 invite someone to this channel, or another joined channel\n"
    "/part [#channel] or /leave \u2014 leave a channel and keep its history\n"
    "/close [#channel] \u2014 leave and permanently remove a channel and its history\n"
    "/msg nickname [message] \u2014 open a private conversation, optionally sending a message\n"
    "/me action \u2014 send an action to this conversation\n"
    "/slap nickname \u2014 slap someone with a large trout in this conversation\n"
    "/nick nickname \u2014 change your nickname on this network\n"
    "/whois nickname \u2014 show information about a nickname\n"
    "/ctcp nickname request [arguments] \u2014 send a CTCP query, such as VERSION, TIME, CLIENTINFO, or PING\n"
    "/register * email password \u2014 create an IRC account for your current nickname on supported networks\n"
    "/disconnect or /quit \u2014 disconnect this network\n"
    "/help \u2014 show these commands\n"
    "Other /commands are sent directly to this network; replies appear in network status.\n"
    "//text \u2014 send a message beginning with /";

// The result points into `config.channels`, so it must not be kept across a call that may change
// the configuration. No match gives null.
const model::ChannelConfiguration* savedChannelNamed(const model::NetworkConfiguration& config,
                                                     std::string_view name) {
    auto found = std::ranges::find_if(config.channels, [&](const model::ChannelConfiguration& channel) {
        return sameSavedChannelName(channel.name, name);
    });
    return found == config.channels.end() ? nullptr : &*found;
}

// Compares ids, not names. A conversation id may also stand for the network itself or for a
// private conversation, so callers ask this before treating one as a channel.
bool isSavedChannel(const model::NetworkConfiguration& config, std::string_view id) {
    return std::ranges::find(config.channels, id, &model::ChannelConfiguration::id) != config.channels.end();
}

// The first saved channel named so under the network's own mapping; an invitation may only
// name a channel the user keeps.
const model::ChannelConfiguration* invitableChannel(const model::NetworkConfiguration& config,
                                                    std::string_view name, model::IRCCaseMapping mapping) {
    // Both sides are folded with the same mapping, so "#Dev" as typed finds a channel saved as
    // "#dev". The typed name is folded once, outside the search.
    const std::string folded = model::ircFold(name, mapping);
    auto found = std::ranges::find_if(config.channels, [&](const model::ChannelConfiguration& channel) {
        return model::ircFold(channel.name, mapping) == folded;
    });
    return found == config.channels.end() ? nullptr : &*found;
}

// An answer that shows the snapshot selecting the conversation.
CommandAnswer snapshot(std::optional<std::string> conversationId) {
    // Without an id the answer still carries a snapshot, one that names no conversation. That
    // differs from an answer with no snapshot, such as the one /help gives.
    return CommandAnswer{.snapshot = CommandAnswer::Snapshot{std::move(conversationId)}};
}

}  // namespace

// A command that passed the checks every command passes. A repeat of a close command that
// was carried out is answered with the snapshot alone.
struct SlashCommands::CheckedCommand {
    std::string clientId;
    // Set in every command that passed the checks. It is borrowed from the context, so it must be
    // looked up again after a call that may change the record.
    const NetworkRecord* network = nullptr;
    model::ClientCommand parsed;
    enum class Repeat : bool { no, yes } repeatedClose = Repeat::no;
};

Result<SlashCommands::CheckedCommand> SlashCommands::checkCommand(const CommandRequest& request) {
    CheckedCommand checked;
    // The checked id, not the request's own text, is what all later store lookups use.
    checked.clientId = TRY(exactUUID(request.clientId, "clientId must be a UUID."));
    checked.network = context.network(request.networkId);
    if (!checked.network) return unknownNetwork();
    if (TRY(store.hasInteraction(checked.clientId)))
        return APIError{409, "This clientId already belongs to a message action."};
    checked.parsed = TRY(model::ClientCommand::parse(request.text));

    // This has to come before the conversation check below. A close that was carried out has
    // removed its channel, so a repeat sent from that channel would be refused there instead of
    // getting its answer.
    if (auto closed = TRY(store.closeReceipt(checked.clientId))) {
        // A repeat must match in network, conversation and exact text. The same id sent first with
        // "/close #a" and then with "/close #b" is a conflict, not a repeat.
        if (checked.parsed.is<model::ClientCommand::Close>() && closed->networkId == request.networkId &&
            closed->conversationId == request.conversationId && closed->text == request.text) {
            checked.repeatedClose = CheckedCommand::Repeat::yes;
            return checked;
        }
        return APIError{409, "This clientId already belongs to a different close command."};
    }

    const auto& config = checked.network->config;
    // The network's own id is accepted as a conversation, next to its saved channels and private
    // conversations. A request with no conversation passes too; commands that need a channel
    // refuse it later in `selectedChannel`.
    if (request.conversationId && *request.conversationId != config.id &&
        !isSavedChannel(config, *request.conversationId) &&
        !checked.network->directMessages.contains(*request.conversationId))
        return APIError{409, "The selected conversation does not belong to this network."};
    return checked;
}

// Commands that finish within this call are wrapped in a ready future by `answer`. Those that wait
// for the connection or the send road return a future of their own.
Future<CommandAnswer> SlashCommands::command(const CommandRequest& request) {
    assert(loop.isOnLoop());
    auto answer = [this](Result<CommandAnswer> result) {
        return makeReadyFuture<CommandAnswer>(loop, std::move(result));
    };
    // `checked` owns the parsed command, and the pointers taken from it below end with this call.
    // A command that goes on later must copy what its continuation needs.
    auto checked = checkCommand(request);
    if (!checked) return answer(std::move(checked.error()));
    if (checked->repeatedClose == CheckedCommand::Repeat::yes)
        return answer(snapshot(request.conversationId));
    const std::string& clientId = checked->clientId;
    const NetworkRecord* network = checked->network;
    const auto* parsed = &checked->parsed;

    if (auto* join = parsed->as<model::ClientCommand::Join>()) return answer(joinCommand(*network, request, *join));
    if (auto* part = parsed->as<model::ClientCommand::Part>()) return answer(partCommand(*network, request, *part));
    if (auto* invite = parsed->as<model::ClientCommand::Invite>()) return inviteCommand(*network, request, *invite);
    if (auto* close = parsed->as<model::ClientCommand::Close>())
        return answer(closeCommand(*network, request, clientId, *close));
    // "/me waves" becomes an ordinary message whose text is byte 1, "ACTION waves", byte 1, the
    // CTCP form of an action. The literal is split after the escape because a hex escape takes in
    // every hex digit that follows, and the A and C of ACTION are hex digits.
    if (auto* action = parsed->as<model::ClientCommand::Action>())
        return messageCommand(request, clientId, "\x01" "ACTION " + action->text + "\x01");
    if (auto* literal = parsed->as<model::ClientCommand::Literal>())
        return messageCommand(request, clientId, literal->text);
    if (auto* direct = parsed->as<model::ClientCommand::Direct>()) return directCommand(*network, clientId, *direct);
    if (auto* raw = parsed->as<model::ClientCommand::Raw>()) return rawCommand(*network, clientId, raw->line);
    if (auto* ctcp = parsed->as<model::ClientCommand::CTCP>()) return ctcpCommand(*network, clientId, *ctcp);
    if (auto* nick = parsed->as<model::ClientCommand::Nick>()) return nickCommand(*network, request, nick->nickname);
    if (auto* whois = parsed->as<model::ClientCommand::Whois>()) return whoisCommand(*network, whois->nickname);
    if (parsed->is<model::ClientCommand::Disconnect>()) {
        if (auto done = context.disconnect(network->config.id); !done) return answer(std::move(done.error()));
        return answer(snapshot(request.conversationId));
    }
    if (parsed->is<model::ClientCommand::Help>()) return answer(CommandAnswer{.notice = std::string(helpText)});
    // Reached only by a parsed kind that no branch above handles, so a new kind of command needs
    // its own branch.
    return answer(APIError::internal());
}

// Returns a copy, which stays valid if the configuration is replaced afterwards. No conversation,
// network status and a private conversation all end in the same refusal; for `command` "join" it
// reads "Choose a channel or use /join #channel."
Result<model::ChannelConfiguration> SlashCommands::selectedChannel(const std::optional<std::string>& conversationId,
                                                                  const NetworkRecord& network,
                                                                  std::string_view command) {
    if (conversationId) {
        auto found = std::ranges::find(network.config.channels, *conversationId, &model::ChannelConfiguration::id);
        if (found != network.config.channels.end()) return *found;
    }
    return APIError{400, "Choose a channel or use /" + std::string(command) + " #channel."};
}

Result<CommandAnswer> SlashCommands::joinCommand(const NetworkRecord& network, const CommandRequest& request,
                                                 const model::ClientCommand::Join& join) {
    std::string name;
    if (join.channel) {
        name = *join.channel;
    } else {
        auto selected = TRY(selectedChannel(request.conversationId, network, "join"));
        name = selected.name;
    }
    // Copied before the join, so that the lookup after it does not read the id through `network`.
    const std::string networkId = network.config.id;
    TRY(context.join(channels::JoinRequest{networkId, name, join.password}));
    // The join may have replaced the record's configuration: look the channel up afresh.
    const NetworkRecord* current = context.network(networkId);
    const auto* saved = current ? savedChannelNamed(current->config, name) : nullptr;
    // When the record is gone or no saved channel has that name, the join still counts as done and
    // the snapshot just names no conversation.
    return snapshot(saved ? std::optional(saved->id) : std::nullopt);
}

// "/part" and "/close" name a channel by its saved name, or else by the live membership the
// server's mapping finds, whose id is the saved channel's.
std::optional<std::string> SlashCommands::namedChannelID(const NetworkRecord& network, const std::string& name) const {
    // The saved name wins; the live membership is asked only when no saved channel matches.
    if (const auto* saved = savedChannelNamed(network.config, name)) return saved->id;
    return context.joinedChannelID(network.config.id, name);
}

Result<CommandAnswer> SlashCommands::partCommand(const NetworkRecord& network, const CommandRequest& request,
                                                 const model::ClientCommand::Part& part) {
    const APIError unusable{400, "Choose a channel or use /part #channel."};
    std::optional<std::string> id = part.channel ? namedChannelID(network, *part.channel) : request.conversationId;
    // The selected conversation may be network status or a private one, which passed the common
    // checks but cannot be left as a channel.
    if (!id || !isSavedChannel(network.config, *id)) return unusable;
    TRY(context.leave(*id));
    // The selection stays where the user was: "/part #b" typed in #a leaves #b and answers with
    // #a.
    return snapshot(request.conversationId);
}

Future<CommandAnswer> SlashCommands::inviteCommand(const NetworkRecord& network, const CommandRequest& request,
                                                   const model::ClientCommand::Invite& invite) {
    std::string channelId;
    if (invite.channel) {
        const auto* saved = invitableChannel(network.config, *invite.channel, network.mapping);
        if (!saved)
            return makeReadyFuture<CommandAnswer>(loop, APIError{409, "Join that channel before inviting someone to it."});
        channelId = saved->id;
    } else {
        auto selected = selectedChannel(request.conversationId, network, "invite");
        if (!selected) return makeReadyFuture<CommandAnswer>(loop, selected.error());
        channelId = selected->id;
    }
    // The invitation may settle after this object is gone, so the continuation holds a weak handle
    // instead of `this`, and its own copy of the conversation id.
    std::weak_ptr<SlashCommands*> owner = anchor;
    return context.invite(network.config.id, channelId, invite.nickname)
        .then([owner, conversationId = request.conversationId]() -> Result<CommandAnswer> {
            if (owner.expired()) return APIError::internal();
            auto answer = snapshot(conversationId);
            answer.notice = "Invitation sent.";
            return answer;
        });
}

Result<CommandAnswer> SlashCommands::closeCommand(const NetworkRecord& network, const CommandRequest& request,
                                                  const std::string& clientId,
                                                  const model::ClientCommand::Close& close) {
    // The common checks ruled out message actions and earlier closes, but not messages, so that is
    // asked here before anything is closed.
    auto message = TRY(store.hasMessage(clientId));
    if (message) return APIError{409, "This clientId already belongs to a message."};
    std::string channelId;
    if (close.channel) {
        auto id = namedChannelID(network, *close.channel);
        if (!id || !isSavedChannel(network.config, *id))
            return APIError{409, "That channel is not configured on this network."};
        channelId = *id;
    } else {
        auto selected = TRY(selectedChannel(request.conversationId, network, "close"));
        channelId = selected.id;
    }
    // Network, conversation and text are kept just as requested, because `checkCommand` compares a
    // repeat against them. The channel id is the resolved one.
    store::CloseCommandReceipt receipt{clientId, request.networkId, request.conversationId, request.text, channelId};
    TRY(context.close(receipt));
    // The same answer that `command` gives to a repeat of this close.
    return snapshot(request.conversationId);
}

Status SlashCommands::unrecordedCommandId(const std::string& clientId) {
    // Such a command records nothing, so its id must not already name something that did.
    const APIError taken{409, "This clientId already belongs to a message command."};
    auto message = TRY(store.hasMessage(clientId));
    if (message) return taken;
    // Asked apart from the message, since the receipt of a private conversation can remain after
    // that conversation was closed.
    auto receipt = TRY(store.directCommandReceipt(clientId));
    if (receipt) return taken;
    return {};
}

Future<CommandAnswer> SlashCommands::rawCommand(const NetworkRecord& network, const std::string& clientId,
                                                const std::string& line) {
    // A view of a literal, which outlives this call; the sentence may be needed once the write has
    // settled.
    const std::string_view unconnected = "Connect this network before sending an IRC command.";
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandAnswer>(loop, std::move(error)); };
    // The id is checked before the connection, so a taken id is refused with 409 even while the
    // network is disconnected.
    if (auto free = unrecordedCommandId(clientId); !free) return refuse(free.error());
    if (network.state.status != ConnectionStatus::connected || !context.connection(network.config.id))
        return refuse(APIError{503, std::string(unconnected)});
    return answeredOnceWritten(context.writeTyped(network.config.id, line),
                               {.unconfirmed = irc::IRCClient::rawDeliveryUnconfirmedText, .unconnected = unconnected});
}

// Both failures answer 503 and differ only in their sentence, so the user can tell a line that had
// no connection from one whose delivery is not confirmed.
Status SlashCommands::lineWritten(LineWriteOutcome outcome, LineWriteSentences sentences) {
    switch (outcome) {
    case LineWriteOutcome::written:
        return {};
    case LineWriteOutcome::noConnection:
        return APIError{503, std::string(sentences.unconnected)};
    case LineWriteOutcome::unconfirmed:
        break;
    }
    return APIError{503, std::string(sentences.unconfirmed)};
}

Future<CommandAnswer> SlashCommands::answeredOnceWritten(Future<LineWriteOutcome> written,
                                                         LineWriteSentences sentences) {
    // Captures only the sentences and not `this`, so unlike the invitation it needs no check that
    // the object still exists. Success is an empty answer, with neither snapshot nor notice.
    return written.then([sentences](LineWriteOutcome outcome) -> Result<CommandAnswer> {
        TRY(lineWritten(outcome, sentences));
        return CommandAnswer{};
    });
}

// For use after a wait: `asked` is the connection from before it. If that was 4 and the network
// has since reconnected as 5, the result is null, so a late step does not act on the new
// connection. Otherwise the record is freshly looked up.
const NetworkRecord* SlashCommands::sameConnection(const std::string& networkId, ConnectionID asked) {
    const NetworkRecord* network = context.network(networkId);
    if (!network || context.connection(networkId) != asked) return nullptr;
    return network;
}

}  // namespace velkin::service
