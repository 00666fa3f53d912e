#include "core/model/LightweightFormatting.h"

#include <chrono>

#include "core/platform/Time.h"

namespace velkin::model::LightweightFormatting {

namespace {

constexpr std::string_view fenceMarker = "```";
constexpr std::size_t languageBytes = 32;
constexpr auto continuationWindow = std::chrono::seconds(5);

bool isLanguageCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_+-.#").find(c) != std::string_view::npos;
}

bool isChatLine(const ChatMessage& message) {
    return !message.activity && !message.kind && !message.text.starts_with('\x01');
}

}  // namespace

std::optional<std::string> fence(std::string_view line) {
    if (!line.starts_with(fenceMarker)) return std::nullopt;
    std::string_view language = line.substr(fenceMarker.size());
    if (language.size() > languageBytes) return std::nullopt;
    for (char c : language) {
        if (!isLanguageCharacter(c)) return std::nullopt;
    }
    return std::string(language);
}

bool compatible(const ChatMessage& earlier, const ChatMessage& later) {
    if (!isChatLine(earlier) || !isChatLine(later)) return false;
    if (earlier.sender != later.sender || earlier.outgoing != later.outgoing) return false;
    auto earlierTime = platform::parseMessageTime(earlier.time);
    auto laterTime = platform::parseMessageTime(later.time);
    if (!earlierTime || !laterTime) return false;
    auto gap = *laterTime - *earlierTime;
    return gap >= decltype(gap)::zero() && gap <= continuationWindow;
}

}  // namespace velkin::model::LightweightFormatting
