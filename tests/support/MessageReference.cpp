/*
 * Builds a JSON tree from a chat message, field by field, with an overload for each nested part.
 * The message overload calls those for formatting, reply, reactions and redaction, and formatting
 * calls itself for its rows. Some keys are written in every case, while others appear only when
 * there is something to say, so the presence of a key is part of the result. The functions share
 * no state and only read their arguments.
 */
#include "support/MessageReference.h"

#include "core/model/ChatMessage.h"
#include "core/platform/JSON.h"

namespace velkin::testing {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// A false flag leaves no key at all, so a reader has to take a missing key as false.
void putFlag(bj::object& object, std::string_view key, bool flag) {
    if (flag) object[key] = true;
}

// A run "hi" with only bold set gives "text":"hi" and "bold":true, with none of the other flags.
// `code` comes from the run itself, the remaining flags from its style.
bj::object runReference(const model::MessageFormattingRun& run) {
    bj::object object;
    object["text"] = run.text;
    const auto& style = run.style;
    putFlag(object, "bold", style.bold);
    putFlag(object, "italic", style.italic);
    putFlag(object, "underline", style.underline);
    putFlag(object, "strikethrough", style.strikethrough);
    putFlag(object, "monospace", style.monospace);
    putFlag(object, "reverse", style.reverse);
    putFlag(object, "code", run.code);
    json::putOptional(object, "foreground", style.foreground);
    json::putOptional(object, "background", style.background);
    return object;
}

bj::object codeBlockReference(const model::MessageCodeBlock& block) {
    bj::object object;
    object["id"] = block.id;
    object["part"] = toString(block.part);
    json::putOptional(object, "language", block.language);
    return object;
}

}  // namespace

bj::value referenceJSON(const model::MessageFormatting& formatting) {
    using Layout = model::MessageFormatting::Layout;
    bj::object object;
    object["plainText"] = formatting.plainText;
    bj::array runArray;
    runArray.reserve(formatting.runs.size());
    for (const auto& run : formatting.runs) runArray.emplace_back(runReference(run));
    object["runs"] = std::move(runArray);
    const auto layout = formatting.layout;
    // One layout value is spread over two keys. `preformatted` sets only "layout", `quote` sets
    // only "markup", and `code` sets both. An empty optional equals none of these, so neither key
    // is written, and the dereference on the "markup" line is reached only with a value.
    if (layout == Layout::preformatted || layout == Layout::code) object["layout"] = "preformatted";
    if (layout == Layout::quote || layout == Layout::code) object["markup"] = toString(*layout);
    if (formatting.codeBlock) object["codeBlock"] = codeBlockReference(*formatting.codeBlock);
    json::putOptional(object, "quoteDepth", formatting.quoteDepth);
    // Rows are formattings themselves, so this recurses until a formatting has none. Rows that are
    // present but empty give an empty array, which differs from a missing key.
    if (formatting.rows) {
        bj::array rowArray;
        rowArray.reserve(formatting.rows->size());
        for (const auto& row : *formatting.rows) rowArray.emplace_back(referenceJSON(row));
        object["rows"] = std::move(rowArray);
    }
    return object;
}

bj::value referenceJSON(const model::MessageReply& reply) {
    bj::object object;
    json::putOptional(object, "messageId", reply.messageId);
    json::putOptional(object, "sender", reply.sender);
    json::putOptional(object, "text", reply.text);
    return object;
}

// `count` is copied as stored, not worked out from the number of senders. No senders gives an
// empty array rather than a missing key.
bj::value referenceJSON(const model::MessageReaction& reaction) {
    bj::array names;
    for (const auto& name : reaction.senders) names.emplace_back(name);
    return bj::object{
        {"value", reaction.value}, {"count", reaction.count}, {"reacted", reaction.reacted}, {"senders", std::move(names)}};
}

bj::value referenceJSON(const model::MessageRedaction& redaction) {
    bj::object object{{"sender", redaction.sender}, {"time", redaction.time}};
    json::putOptional(object, "reason", redaction.reason);
    return object;
}

bj::value referenceJSON(const model::ChatMessage& message) {
    bj::object object;
    object["id"] = message.id;
    // Unlike the other optional fields set directly here, a missing client id is written as an
    // explicit null, so the key is there in both cases.
    if (message.clientId)
        object["clientId"] = *message.clientId;
    else
        object["clientId"] = nullptr;
    object["sender"] = message.sender;
    object["text"] = message.text;
    object["time"] = message.time;
    // `outgoing` and, below, `mention` are written even when false; they do not follow the rule of
    // `putFlag`.
    object["outgoing"] = message.outgoing;
    object["delivery"] = wireName(message.delivery);
    object["mention"] = message.mention;
    if (message.formatting) object["formatting"] = referenceJSON(*message.formatting);
    json::putOptional(object, "activity", message.activity);
    // Not every kind needs a word: where `wireName` yields none, the key is left out. The delivery
    // state above has no such case.
    if (auto word = wireName(message.kind)) object["kind"] = *word;
    if (message.reply) object["reply"] = referenceJSON(*message.reply);
    json::putOptional(object, "editedAt", message.editedAt);
    // Tests whether the list exists, not whether it has entries: an empty list still produces
    // "reactions":[].
    if (message.reactions) {
        bj::array list;
        for (const auto& reaction : *message.reactions) list.push_back(referenceJSON(reaction));
        object["reactions"] = std::move(list);
    }
    json::putOptional(object, "canEdit", message.canEdit);
    json::putOptional(object, "canReact", message.canReact);
    json::putOptional(object, "canUnreact", message.canUnreact);
    json::putOptional(object, "canRedact", message.canRedact);
    // The redaction is added beside the other fields; text and formatting above are written the
    // same way whether or not it is set.
    if (message.redaction) object["redaction"] = referenceJSON(*message.redaction);
    return object;
}

}  // namespace velkin::testing
