#pragma once
// CTCP requests inside PRIVMSG texts framed by U+0001: the "/ctcp" command and the line
// it sends.

#include <string>
#include <string_view>

#include "core/model/APIError.h"

namespace velkin::ircext::CTCP {

struct Request {
    std::string command;   // upper-case ASCII letters
    std::string argument;  // everything after the name; empty when there is none

    bool operator==(const Request&) const = default;
};

// What "/ctcp nickname request [arguments]" asks for.
struct Query {
    std::string nickname;
    Request request;

    bool operator==(const Query&) const = default;
};

// Reads the arguments of "/ctcp"; the query must also give a valid line (see wire).
Result<Query> query(std::string_view arguments);

// The PRIVMSG line of a query to one nickname, without CR LF.
Result<std::string> wire(std::string_view nickname, const Request& request);

}  // namespace velkin::ircext::CTCP
