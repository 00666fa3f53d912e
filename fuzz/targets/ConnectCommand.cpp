// The connect commands a user saved, run after every registration.

#include "FuzzSupport.h"
#include "core/model/ConnectCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ConnectCommand = velkin::model::ConnectCommand;
    const auto text = velkin::fuzz::bytes(data, size);
    const auto command = ConnectCommand::parse(text);
    const auto outgoing = ConnectCommand::outgoingMessage(text);
    // Only a command that parses can write a message.
    if (outgoing) FUZZ_CHECK(command.has_value());
    if (!command) FUZZ_CHECK(command.error().status == 400);
    return 0;
}
