/*
 * Tracks a channel's topic from the replies after a join and from later live changes, and writes
 * it as JSON. Each input first passes the flags that begin() resets, so a repeated reply or one
 * that follows a live line is dropped. What gets through ends in replace(), which alone decides
 * whether a change is reported.
 */
#include "core/channels/ChannelTopicState.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/model/IRCFormatting.h"
#include "core/platform/JSONWriter.h"
#include "core/platform/Time.h"

namespace velkin::channels {

namespace {

constexpr std::int64_t lastSecondOfYear9999 = 253402300799;

}  // namespace

void ChannelTopic::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("text");
    out.string(text);
    out.optional("setBy", setBy);
    out.optional("setAt", setAt);
    out.key("formatting");
    auto formatting =
        model::IRCFormatting::parse(text, model::IRCFormatting::Preformatted::no, model::IRCFormatting::Prepared::yes);
    // The key is already written, so a text that yields no formatting still needs a value after
    // it.
    if (formatting)
        formatting->write(out);
    else
        out.null();
    out.endObject();
}

void ChannelTopicState::begin() {
    *this = ChannelTopicState{};
    active = true;
}

bool ChannelTopicState::noTopic() {
    if (!active || receivedLive || receivedText) return false;
    receivedText = true;
    // Marks the metadata as received too, so a 333 after this reply cannot put a setter on an
    // empty topic.
    receivedMetadata = true;
    pendingMetadata.reset();
    // An empty topic differs from an unset value, so the first 331 counts as a change.
    return replace(ChannelTopic{});
}

bool ChannelTopicState::initialText(std::string_view text) {
    if (!active || receivedLive || receivedText) return false;
    receivedText = true;
    auto pending = std::exchange(pendingMetadata, std::nullopt);
    ChannelTopic topic{.text = std::string(text)};
    if (pending) {
        topic.setBy = std::move(pending->setBy);
        topic.setAt = std::move(pending->setAt);
    }
    return replace(std::move(topic));
}

bool ChannelTopicState::metadata(std::string_view setBy, std::string_view unixSeconds) {
    if (!active || receivedLive || receivedMetadata) return false;
    receivedMetadata = true;
    auto setAt = unixTimestamp(unixSeconds);
    // With no text yet, the setter and time wait for initialText(); nothing visible changed, hence
    // false.
    if (!value) {
        pendingMetadata = Metadata{std::string(setBy), std::move(setAt)};
        return false;
    }
    return replace(ChannelTopic{value->text, std::string(setBy), std::move(setAt)});
}

bool ChannelTopicState::live(std::string_view text, std::optional<std::string> setBy,
                             std::optional<std::string> setAt) {
    if (!active) return false;
    receivedLive = true;
    pendingMetadata.reset();
    return replace(ChannelTopic{std::string(text), std::move(setBy), std::move(setAt)});
}

bool ChannelTopicState::replace(ChannelTopic topic) {
    if (value == topic) return false;
    value = std::move(topic);
    return true;
}

std::optional<std::string> ChannelTopicState::unixTimestamp(std::string_view seconds) {
    // from_chars would accept a minus sign, so "-5" must be refused here.
    if (seconds.empty() || !std::ranges::all_of(seconds, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
    // Too many digits for 64 bits give an error; 253402300800 parses but exceeds the limit.
    if (error != std::errc() || end != seconds.data() + seconds.size() || value > lastSecondOfYear9999)
        return std::nullopt;
    return platform::formatTime(platform::UTCTime(std::chrono::seconds(value)), platform::TimeLayout::message);
}

}  // namespace velkin::channels
