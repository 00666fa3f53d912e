#pragma once
// The link of this installation to the account service, as far as the IRC connections use
// it: the IRC user name the service assigns to a hosted installation is checked before any
// connection sends it.

#include <string_view>

namespace velkin::account {

struct HostedAccount {
    // "qor" followed by 1 to 16 decimal digits without a leading zero (unless the number is
    // "0" alone) whose value is below 2^53 - 1. No side effects.
    static bool validIRCIdent(std::string_view ident);
};

}  // namespace velkin::account
