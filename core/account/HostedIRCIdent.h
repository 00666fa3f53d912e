#pragma once
// The IRC user name (ident) the account service assigns to a hosted installation, as far as
// the IRC connections use it: checked before any connection sends it. The link to the
// service itself is the device-access controller's `access::HostedAccountLink`.

#include <string_view>

namespace velkin::account {

struct HostedIRCIdent {
    // "qor" followed by 1 to 16 decimal digits without a leading zero (unless the number is
    // "0" alone) whose value is below 2^53 - 1. No side effects.
    static bool valid(std::string_view ident);
};

}  // namespace velkin::account
