#pragma once
// The shared validators of user-supplied text. Each checks its rules in order and fails on
// the first one broken with status 400 and the sentence that states the rule, so a rule and
// its wording exist once. None has a side effect.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::model {

struct NetworkRequest;
struct SASLCredentials;
struct SendRequest;
struct NetworkConfiguration;

namespace Validation {

Status channel(std::string_view name);
Status nickname(std::string_view nickname);
Status serverNickname(std::string_view nickname);
Result<std::optional<std::string>> ident(const std::optional<std::string>& ident);
Result<std::optional<std::string>> realName(const std::optional<std::string>& realName);
Result<std::optional<std::string>> displayName(const std::optional<std::string>& displayName);
Result<std::optional<std::string>> serverPassword(const std::optional<std::string>& password);
Result<std::optional<std::vector<std::string>>> connectCommands(
    const std::optional<std::vector<std::string>>& commands);
Status sasl(const SASLCredentials* credentials, bool tls, bool allowInsecureLoopback, std::string_view host);
Status endpoint(std::string_view host, int port, bool tls, bool allowInsecureLoopback);
Status messageText(std::string_view text);
// Gives the client id in its standard lower-case form.
Result<std::string> message(const SendRequest& request, std::string_view channel);
// Builds a new network from a device's request (defined beside NetworkConfiguration).
Result<NetworkConfiguration> network(const NetworkRequest& request, bool allowInsecureLoopback);

}  // namespace Validation
}  // namespace velkin::model
