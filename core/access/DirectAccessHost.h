#pragma once
// The one form of a host that devices or the bouncer reach over the internet.
//
// Every place that takes such a host (direct access, router mapping, relay and managed
// hostname codes, the server mode's public host) stores and compares only this canonical
// form, so two spellings of one host never count as different. Pure; callable anywhere.

#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::access {

struct DirectAccessHost {
    // Trimmed, lower-cased public IP literal (in its standard compressed text) or dotted
    // ASCII host name of at most 253 bytes; otherwise 400 "Enter a public hostname or IP
    // address without a scheme, path, or port.". Idempotent.
    static Result<std::string> canonical(std::string_view host);
};

}  // namespace velkin::access
