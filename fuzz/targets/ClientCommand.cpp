// The slash commands device users type, and the raw IRC lines they may send.

#include "FuzzSupport.h"
#include "core/model/ClientCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velkin::model::ClientCommand;
    const auto text = velkin::fuzz::bytes(data, size);
    (void)ClientCommand::validateRawLine(text);
    const auto command = ClientCommand::parse(text);
    if (!command) {
        FUZZ_CHECK(command.error().status == 400);
        FUZZ_CHECK(!command.error().description.empty());
        return 0;
    }
    // Whatever a command sends raw passes the rule every typed raw line must pass.
    if (const auto* raw = command->as<ClientCommand::Raw>()) FUZZ_CHECK(ClientCommand::validateRawLine(raw->line));
    const auto again = ClientCommand::parse(text);
    FUZZ_CHECK(again.has_value() && *again == *command);
    return 0;
}
