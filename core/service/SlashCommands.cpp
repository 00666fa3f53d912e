// Slash commands: the checks every command passes (client id, network, receipts of other
// kinds of action, the selected conversation), then the service operation that owns the
// command or the network's IRC connection.

#include <algorithm>

#include "core/channels/ChannelRequests.h"
#include "core/irc/IRCClient.h"
#include "core/model/IRCCaseMapping.h"
#include "core/service/ConversationNames.h"
#include "core/service/SlashCommands.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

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

const model::ChannelConfiguration* savedChannelNamed(const model::NetworkConfiguration& config,
                                                     std::string_view name) {
    auto found = std::ranges::find_if(config.channels, [&](const model::ChannelConfiguration& channel) {
        return sameSavedChannelName(channel.name, name);
    });
    return found == config.channels.end() ? nullptr : &*found;
}

bool isSavedChannel(const model::NetworkConfiguration& config, std::string_view id) {
    return std::ranges::find(config.channels, id, &model::ChannelConfiguration::id) != config.channels.end();
}

// The first saved channel named so under the network's own mapping; an invitation may only
// name a channel the user keeps.
const model::ChannelConfiguration* invitableChannel(const model::NetworkConfiguration& config,
                                                    std::string_view name, model::IRCCaseMapping mapping) {
    const std::string folded = model::ircFold(name, mapping);
    auto found = std::ranges::find_if(config.channels, [&](const model::ChannelConfiguration& channel) {
        return model::ircFold(channel.name, mapping) == folded;
    });
    return found == config.channels.end() ? nullptr : &*found;
}

Result<CommandResult> snapshot(Result<BouncerState> state) {
    if (!state) return state.error();
    return CommandResult{.state = std::move(*state)};
}

}  // namespace

Future<CommandResult> BouncerService::command(const CommandRequest& request) {
    return slashCommands->command(request);
}

// A command that passed the checks every command passes. A repeat of a close command that
// was carried out is answered with the snapshot alone.
struct BouncerService::SlashCommands::CheckedCommand {
    std::string clientId;
    Network* network = nullptr;
    model::ClientCommand parsed;
    enum class Repeat : bool { no, yes } repeatedClose = Repeat::no;
};

Result<BouncerService::SlashCommands::CheckedCommand> BouncerService::SlashCommands::checkCommand(const CommandRequest& request) {
    CheckedCommand checked;
    checked.clientId = TRY(exactUUID(request.clientId, "clientId must be a UUID."));
    checked.network = service.findNetwork(request.networkId);
    if (!checked.network) return APIError{409, "Unknown network."};
    if (TRY(service.store.hasInteraction(checked.clientId)))
        return APIError{409, "This clientId already belongs to a message action."};
    checked.parsed = TRY(model::ClientCommand::parse(request.text));

    if (auto closed = TRY(service.store.closeReceipt(checked.clientId))) {
        if (checked.parsed.is<model::ClientCommand::Close>() && closed->networkId == request.networkId &&
            closed->conversationId == request.conversationId && closed->text == request.text) {
            checked.repeatedClose = CheckedCommand::Repeat::yes;
            return checked;
        }
        return APIError{409, "This clientId already belongs to a different close command."};
    }

    const auto& config = checked.network->config;
    if (request.conversationId && *request.conversationId != config.id &&
        !isSavedChannel(config, *request.conversationId) &&
        !checked.network->directMessages.contains(*request.conversationId))
        return APIError{409, "The selected conversation does not belong to this network."};
    return checked;
}

Future<CommandResult> BouncerService::SlashCommands::command(const CommandRequest& request) {
    service.checkLoop();
    auto answer = [this](Result<CommandResult> result) {
        return makeReadyFuture<CommandResult>(service.loop, std::move(result));
    };
    auto checked = checkCommand(request);
    if (!checked) return answer(std::move(checked.error()));
    if (checked->repeatedClose == CheckedCommand::Repeat::yes) return answer(snapshot(service.state(request.conversationId)));
    const std::string& clientId = checked->clientId;
    Network* network = checked->network;
    const auto* parsed = &checked->parsed;

    if (auto* join = parsed->as<model::ClientCommand::Join>()) return answer(joinCommand(*network, request, *join));
    if (auto* part = parsed->as<model::ClientCommand::Part>()) return answer(partCommand(*network, request, *part));
    if (auto* invite = parsed->as<model::ClientCommand::Invite>()) return inviteCommand(*network, request, *invite);
    if (auto* close = parsed->as<model::ClientCommand::Close>())
        return answer(closeCommand(*network, request, clientId, *close));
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
        if (auto done = service.disconnect(network->config.id); !done) return answer(std::move(done.error()));
        return answer(snapshot(service.state(request.conversationId)));
    }
    if (parsed->is<model::ClientCommand::Help>()) return answer(CommandResult{.notice = std::string(helpText)});
    return answer(APIError::internal());
}

Result<CommandResult> BouncerService::SlashCommands::joinCommand(Network& network, const CommandRequest& request,
                                                                 const model::ClientCommand::Join& join) {
    std::string name;
    if (join.channel) {
        name = *join.channel;
    } else {
        auto selected = TRY(service.selectedChannel(request.conversationId, network, "join"));
        name = selected.name;
    }
    const std::string networkId = network.config.id;
    TRY(service.join(channels::JoinRequest{networkId, name, join.password}));
    // The join may have replaced the record's configuration: look the channel up afresh.
    Network* current = service.findNetwork(networkId);
    const auto* saved = current ? savedChannelNamed(current->config, name) : nullptr;
    return snapshot(service.state(saved ? std::optional(saved->id) : std::nullopt));
}

// "/part" and "/close" name a channel by its saved name, or else by the live membership the
// server's mapping finds, whose id is the saved channel's.
std::optional<std::string> BouncerService::SlashCommands::namedChannelID(const Network& network,
                                                                        const std::string& name) const {
    if (const auto* saved = savedChannelNamed(network.config, name)) return saved->id;
    if (!network.client) return std::nullopt;
    for (const auto& membership : network.client->memberships())
        if (!membership->retired && network.client->sameName(membership->name, name)) return membership->id;
    return std::nullopt;
}

Result<CommandResult> BouncerService::SlashCommands::partCommand(Network& network, const CommandRequest& request,
                                                                 const model::ClientCommand::Part& part) {
    const APIError unusable{400, "Choose a channel or use /part #channel."};
    std::optional<std::string> id = part.channel ? namedChannelID(network, *part.channel) : request.conversationId;
    if (!id || !isSavedChannel(network.config, *id)) return unusable;
    TRY(service.leave(*id));
    return snapshot(service.state(request.conversationId));
}

Future<CommandResult> BouncerService::SlashCommands::inviteCommand(Network& network, const CommandRequest& request,
                                                                   const model::ClientCommand::Invite& invite) {
    std::string channelId;
    if (invite.channel) {
        const auto* saved = invitableChannel(network.config, *invite.channel, network.mapping);
        if (!saved)
            return makeReadyFuture<CommandResult>(service.loop,
                                                  APIError{409, "Join that channel before inviting someone to it."});
        channelId = saved->id;
    } else {
        auto selected = service.selectedChannel(request.conversationId, network, "invite");
        if (!selected) return makeReadyFuture<CommandResult>(service.loop, selected.error());
        channelId = selected->id;
    }
    model::ChannelManagementRequest management{
        .networkId = network.config.id, .conversationId = channelId, .action = "invite", .nickname = invite.nickname};
    WeakAnchor owner = service.anchor;
    return service.manageChannel(management).then(
        [owner, conversationId = request.conversationId](BouncerState) -> Result<CommandResult> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            auto state = TRY((*alive)->state(conversationId));
            return CommandResult{.state = std::move(state), .notice = std::string("Invitation sent.")};
        });
}

Result<CommandResult> BouncerService::SlashCommands::closeCommand(Network& network, const CommandRequest& request,
                                                                 const std::string& clientId,
                                                                 const model::ClientCommand::Close& close) {
    auto message = TRY(service.store.hasMessage(clientId));
    if (message) return APIError{409, "This clientId already belongs to a message."};
    std::string channelId;
    if (close.channel) {
        auto id = namedChannelID(network, *close.channel);
        if (!id || !isSavedChannel(network.config, *id))
            return APIError{409, "That channel is not configured on this network."};
        channelId = *id;
    } else {
        auto selected = TRY(service.selectedChannel(request.conversationId, network, "close"));
        channelId = selected.id;
    }
    store::CloseCommandReceipt receipt{clientId, request.networkId, request.conversationId, request.text, channelId};
    TRY(service.close(channelId, network, receipt));
    return snapshot(service.state(request.conversationId));
}

Status BouncerService::SlashCommands::unrecordedCommandId(const std::string& clientId) {
    // Such a command records nothing, so its id must not already name something that did.
    const APIError taken{409, "This clientId already belongs to a message command."};
    auto message = TRY(service.store.hasMessage(clientId));
    if (message) return taken;
    auto receipt = TRY(service.store.directCommandReceipt(clientId));
    if (receipt) return taken;
    return {};
}

Future<CommandResult> BouncerService::SlashCommands::rawCommand(Network& network, const std::string& clientId,
                                                                const std::string& line) {
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandResult>(service.loop, std::move(error)); };
    if (auto free = unrecordedCommandId(clientId); !free) return refuse(free.error());
    if (network.state.status != ConnectionStatus::connected || !network.client)
        return refuse(APIError{503, "Connect this network before sending an IRC command."});
    return answeredOnceWritten(network.client->sendRaw(line), irc::IRCClient::rawDeliveryUnconfirmedText);
}

Future<CommandResult> BouncerService::SlashCommands::answeredOnceWritten(Future<void> written,
                                                                         std::string_view unconfirmed) {
    auto [promise, future] = makePromise<CommandResult>(service.loop);
    written.onSettled([promise, unconfirmed](Status sent) {
        if (sent) {
            promise.resolve(CommandResult{});
        } else if (sent.error().status == APIError::internal().status) {
            promise.fail(APIError{503, std::string(unconfirmed)});
        } else {
            promise.fail(std::move(sent.error()));
        }
    });
    return std::move(future);
}

}  // namespace velkin::service
