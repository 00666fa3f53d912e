#pragma once
// Which saved lines may run as connect commands: after registration, without a selected
// conversation and without a device. A saved line may omit its leading "/".

#include <string_view>

#include "core/model/APIError.h"
#include "core/service/ClientCommand.h"

namespace velkin::service::ConnectCommand {

// Takes one saved connect command, already trimmed, and gives the slash command it runs as.
Result<ClientCommand> parse(std::string_view text);

}  // namespace velkin::service::ConnectCommand
