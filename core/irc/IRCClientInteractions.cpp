// Message actions (edits, reactions, deletions) of the connection: what the server allows,
// the labelled lines sent for devices and their confirmation, and the actions received.

#include <charconv>

#include "core/irc/IRCClient.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"

namespace velkin::irc {

namespace {

// Turns a device's edit, reaction or deletion into a labelled line and ties the server's answer
// back to it. sendInteraction checks interactionContext, files the action in pendingInteractions
// under a random label and then writes the line; a successful write settles nothing. The answer
// finds the entry again by that label: receiveInteraction compares the echo with it and lets the
// owner store the action before it finishes the entry, while refuseLabelledInteraction finishes it
// with an error. Actions of other users take the same path through receiveInteraction, without an
// entry.
constexpr std::string_view serverAuthorizedActor = "server-authorized";
constexpr std::size_t maximumEventIDBytes = 1024;

std::optional<std::string> interactionTag(const model::IRCMessage& message, std::string_view key) {
    auto found = message.tags.find(key);
    if (found == message.tags.end()) return std::nullopt;
    return found->second;
}

// FAIL, or a numeric error reply from 400 to 599.
bool refusesRequest(std::string_view command) {
    if (command == "FAIL") return true;
    int numeric = 0;
    if (command.size() != 3) return false;
    auto [end, error] = std::from_chars(command.data(), command.data() + 3, numeric);
    // The end pointer is compared because from_chars accepts a leading number: "40x" parses as 40
    // and stops early. "433" passes, while "376" parses fully but falls outside the range.
    return error == std::errc{} && end == command.data() + 3 && numeric >= 400 && numeric <= 599;
}

}  // namespace

model::MessageInteractionContext IRCClient::interactionContext() const {
    model::MessageInteractionContext context;
    if (ownUser) {
        context.account = model::IRCMessageReference::validAccount(ownUser->account);
        context.actor = model::MessageReactionActor::of(*ownUser, mapping);
    }
    const bool base = isEnabled && isRegistered && capability("message-tags") && capability("echo-message") &&
                      capability("labeled-response");
    // Sending waits for an echo that carries our label, so without echo-message or
    // labeled-response no action could be confirmed. The account and actor filled in above are
    // still returned, and the permissions keep their defaults.
    if (!base) return context;
    const auto allowed = [this](std::string_view name) { return clientTagAllowed(name); };
    // An edit also needs our account and account-tag, matching receiveInteraction, which drops an
    // edit without a valid account tag.
    context.canEdit = capability("account-tag") && context.account && allowed("draft/edit") &&
                      allowed("draft/edit-text");
    context.canReact = allowed("reply") && allowed("draft/react");
    context.canUnreact = allowed("reply") && allowed("draft/unreact");
    context.canRedact = capability("draft/message-redaction");
    return context;
}

Future<model::ChatMessage> IRCClient::sendInteraction(const model::IRCMessageInteraction& action,
                                                      const std::string& target, std::int64_t messageId) {
    auto refuse = [this](APIError error) { return makeReadyFuture<model::ChatMessage>(loop, std::move(error)); };
    if (!connectionUsable())
        return refuse(APIError{503, "Connect this network before changing a message."});
    const auto context = interactionContext();
    const bool redaction = std::holds_alternative<model::IRCMessageInteraction::Redact>(action.action);
    // A redaction may go out while our identity is unknown, since its echo is not compared by
    // actor. The entry then holds serverAuthorizedActor in place of an actor key.
    if (!context.actor && !(redaction && context.canRedact))
        return refuse(APIError{409, "A confirmed IRC identity is required for this action."});
    if (pendingInteractions.full())
        return refuse(APIError{429, "Too many message actions are awaiting confirmation."});

    const std::string label = platform::UUID::random().lowercase();
    auto line = action.line(target, label);
    if (!line) return refuse(line.error());

    // The entry exists before the write starts, so a write that fails at once still finds it under
    // its label.
    auto future = pendingInteractions.add(
        label, {target, messageId, action, context.actor ? context.actor->key : std::string(serverAuthorizedActor)});
    std::weak_ptr<const bool> token = life;
    write(std::move(*line)).onSettled([this, token, label](Status written) {
        // The callback may run after the client is gone, so the token is tested before any member
        // is touched.
        if (!written && !token.expired()) pendingInteractions.writeFailed(label);
    });
    return future;
}

void IRCClient::clearInteractions() {
    // The identity is cleared last because its report to the owner may destroy the client.
    pendingInteractions.connectionChanged();
    updateOwnIdentity(std::nullopt);
}

void IRCClient::refuseLabelledInteraction(const model::IRCMessage& message) {
    if (pendingInteractions.empty() || !refusesRequest(message.command)) return;
    auto label = echoes.label(message);
    if (!label) return;
    pendingInteractions.finish(*label, APIError{409, "The IRC server rejected this message action."});
}

// True means the line was consumed, even if it was dropped or the owner's report ended the client,
// so it does not prove that the client still exists. False leaves the line to the caller.
bool IRCClient::receiveInteraction(const model::IRCMessage& message) {
    using Interaction = model::IRCMessageInteraction;
    if (!isRegistered || !capability("message-tags")) return false;
    auto action = Interaction::read(message);
    auto sender = message.sender();
    if (!action || !sender) return false;
    const bool redaction = std::holds_alternative<Interaction::Redact>(action->action);
    const bool edit = std::holds_alternative<Interaction::Edit>(action->action);
    if (redaction) {
        if (!capability("draft/message-redaction")) return false;
    } else {
        // Edits and reactions need a source with user and host; a redaction passes without them.
        // An edit lacking a valid account is consumed silently, not handed back as unhandled.
        if (!message.userhost()) return false;
        if (edit && (!capability("account-tag") ||
                     !model::IRCMessageReference::validAccount(interactionTag(message, "account"))))
            return true;
    }

    std::optional<std::string> pendingLabel;
    // For a redaction the label alone is enough, whoever the source is; other actions must also
    // come from our own nickname.
    if (auto label = echoes.label(message); label && (redaction || isUs(*sender)) && pendingInteractions.find(*label))
        pendingLabel = *label;
    const model::IRCUserIdentity identity = userIdentity(message, *sender);
    const std::string& target = message.parameters.front();

    if (pendingLabel) {
        const auto& entry = *pendingInteractions.find(*pendingLabel);
        // This comparison has to come before secrets are removed below. An edit whose text
        // contains one would otherwise differ from the stored action and be answered as a
        // mismatch.
        bool matches = entry.action == *action;
        if (matches && !redaction) {
            auto actor = model::MessageReactionActor::of(identity, mapping);
            matches = sameName(target, entry.target) && actor && actor->key == entry.actorKey;
        }
        if (!matches) {
            pendingInteractions.finish(*pendingLabel, APIError{409, "The server returned a different message action. Refresh "
                                                           "before trying again."});
            return true;
        }
    }

    if (auto* redact = std::get_if<Interaction::Redact>(&action->action); redact && redact->reason)
        redact->reason = redacted(*redact->reason);
    if (auto* edited = std::get_if<Interaction::Edit>(&action->action)) edited->text = redacted(edited->text);

    const std::string time = platform::formatMessageTime(lineTime(message));
    std::optional<std::string> eventId = interactionTag(message, "msgid");
    // An unusable identifier is dropped but the action still goes on: 1024 bytes are kept, 1025
    // are not.
    if (eventId && (eventId->empty() || eventId->size() > maximumEventIDBytes ||
                    platform::unicode::containsControl(*eventId)))
        eventId.reset();

    Result<InteractionEffect> outcome = InteractionEffect{};
    if (!reports.survived([&](IRCClientEvents& e) {
            outcome = e.interaction(
                {.target = target, .sender = identity, .interaction = *action, .time = time, .eventId = eventId});
        }))
        return true;

    // The outcome has three layers: the outer result fails when storing failed, the effect inside
    // it fails when the content was refused, and a good effect holds the changed message or none.
    // A storage error goes to the waiting device if there is one, and otherwise to storageFailed.
    if (!outcome) {
        if (pendingLabel) pendingInteractions.finish(*pendingLabel, outcome.error());
        else storageFailed("Cannot persist a message action.");
        return true;
    }
    // Someone else's action whose content is refused changes nothing.
    if (!*outcome) {
        if (pendingLabel) pendingInteractions.finish(*pendingLabel, std::move(outcome->error().reason));
        return true;
    }
    if (pendingLabel) {
        // Looked up again because the owner's report ran in between and may have ended the entry.
        const auto* entry = pendingInteractions.find(*pendingLabel);
        if (!entry) return true;
        auto& changed = **outcome;
        // Success requires the very row the device named. For an entry with message 12, a changed
        // message 12 completes it, while none or message 15 gives the 409.
        if (changed && changed->id == entry->messageId)
            pendingInteractions.finish(*pendingLabel, std::move(*changed));
        else
            pendingInteractions.finish(*pendingLabel, APIError{409, "The original message is unavailable or this action was "
                                                           "rejected."});
    }
    return true;
}

}  // namespace velkin::irc
