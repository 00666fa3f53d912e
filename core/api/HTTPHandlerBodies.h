#pragma once
// Body decoding of HTTPHandler, shared by the files that hold its routes. Include only
// from the handler's own .cpp files: it brings in the JSON library.

#include "core/api/HTTPHandler.h"
#include "core/platform/JSON.h"

namespace velkin::api {

template <class T>
Result<T> HTTPHandler::decodeBody() const {
    auto value = TRY(bodyJSON());
    // The decoder's own reason is not passed on: the client reads one sentence.
    auto decoded = T::fromJSON(value);
    if (!decoded) return invalidBody();
    return decoded;
}

}  // namespace velkin::api
