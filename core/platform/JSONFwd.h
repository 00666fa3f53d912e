#pragma once
// Forward declarations so that model headers can name JSON values without pulling in
// Boost.JSON. Only .cpp files include core/platform/JSON.h.

namespace boost::json {
class value;
class object;
class array;
}  // namespace boost::json
