// The lines of the relay bridge's protocols: what the relay sends on the control connection
// (framed as the bridge reads them, at most 512 bytes a line), the request line the daemon
// hands the bridge, and the status lines the daemon reads back from it.

#include "FuzzSupport.h"
#include "core/access/RelayBridge.h"
#include "core/helpers/RelayBridgeHelper.h"
#include "core/platform/Unicode.h"

#include <string>

namespace {

using namespace velkin;

bool relayWord(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// A line the bridge writes ends at its one line feed.
void oneLine(const std::string& line) { FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 1 && line.back() == '\n'); }

void controlLine(std::string_view line) {
    using helpers::RelayControlLine;
    const auto read = RelayControlLine::parse(line);
    FUZZ_CHECK((read.kind == RelayControlLine::Kind::accepted) == (line == "OK"));
    FUZZ_CHECK((read.kind == RelayControlLine::Kind::ping) == (line == "PING"));
    if (read.kind == RelayControlLine::Kind::attach) {
        FUZZ_CHECK(relayWord(read.id) && line == "ATTACH " + read.id);
        oneLine("ATTACH namespace " + read.id + " token\n");
    } else {
        FUZZ_CHECK(read.id.empty());
    }
}

void statusLine(std::string_view line) {
    const auto status = access::RelayBridge::decodeStatus(line);
    if (!status) return;
    FUZZ_CHECK(line.size() <= access::RelayBridge::maximumLineBytes);
    using State = access::RelayBridgeState;
    FUZZ_CHECK(status->state != State::off);  // the helper never reports it
    FUZZ_CHECK(status->error.has_value() == (status->state == State::error));
    if (const auto& error = status->error) {
        FUZZ_CHECK(!error->empty() && error->size() <= access::RelayBridge::maximumErrorBytes);
        FUZZ_CHECK(platform::unicode::isValidUTF8(*error) && !platform::unicode::containsControl(*error));
    }
}

void requestLine(std::string_view line) {
    const auto request = helpers::RelayBridgeRequest::parse(line);
    if (!request) {
        FUZZ_CHECK(request.error().status == 400);
        return;
    }
    FUZZ_CHECK(relayWord(request->namespaceId) && relayWord(request->publisherToken) && !request->host.empty());
    FUZZ_CHECK(request->port >= 1 && request->port <= 65535 && request->localPort >= 1 && request->localPort <= 65535);
    oneLine("PUBLISH " + request->namespaceId + " " + request->publisherToken + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::bytes(data, size);
    constexpr std::size_t lineLimit = 512;  // the bridge's read buffer, line feed included
    // A line over the limit ends the control connection: nothing after it is read there.
    bool control = true;
    for (auto line : fuzz::split(input, '\n')) {
        control = control && line.size() + 1 <= lineLimit && line.data() + line.size() < input.data() + input.size();
        if (control) controlLine(line);
        statusLine(line);
        requestLine(line);
    }
    return 0;
}
