#pragma once
// The one error value of the system, and the Result type that carries it.
//
// Every failing operation reports an APIError: an HTTP status chosen by the code that fails
// and one complete sentence for the person who sees it. The device API answers with both,
// the command line prints the sentence alone. Code that must tell failures apart is given a
// typed outcome by the code that knows which one happened; the status is chosen for the reply,
// and errors are never compared as a whole.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace velkin::platform {

// g++ 12 at -O2 takes the error of a std::expected for uninitialized where a Result holding a
// value is moved or destroyed, once inlined into its caller (a promise settling, mostly).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

struct APIError {
    int status = 500;
    std::string description;

    // Any failure that is not an APIError of its own becomes this at the edges.
    static APIError internal() { return {500, "An internal bouncer error occurred."}; }
};

// The printable form is the sentence alone.
inline const std::string& toString(const APIError& error) { return error.description; }

// A value or the APIError that prevented it. An APIError converts implicitly, so a
// failing path reads `return APIError{409, "Unknown network."};`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, APIError> {
    using Base = std::expected<T, APIError>;

public:
    using Base::Base;
    Result(const APIError& error) : Base(std::unexpect, error) {}
    Result(APIError&& error) : Base(std::unexpect, std::move(error)) {}
    Result(const Base& base) : Base(base) {}
    Result(Base&& base) : Base(std::move(base)) {}
};

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Result of an operation that gives nothing on success.
using Status = Result<void>;

namespace detail {
template <class T>
    requires(!std::is_void_v<T>)
T triedValue(Result<T>& result) {
    return std::move(*result);
}
template <class T>
    requires(!std::is_void_v<T>)
T triedValue(const Result<T>& result) {
    return *result;
}
inline void triedValue(const Status&) {}
}  // namespace detail

}  // namespace velkin::platform

// `TRY(expression)`: the value of a Result (nothing for a Status), or, when it holds an
// error, a return of that error from the enclosing function, which gives a Result or a
// Status. So `auto text = TRY(asString(value, key));` (platform/JSON.h) reads as the success path
// alone. A statement expression (GCC and Clang); the Result is moved from.
#define TRY(expression)                                                                   \
    ({                                                                                    \
        auto&& velkinTried = (expression);                                                \
        if (!velkinTried) return ::velkin::platform::APIError(std::move(velkinTried).error()); \
        ::velkin::platform::detail::triedValue(velkinTried);                              \
    })

namespace velkin {
using platform::APIError;
using platform::Result;
using platform::Status;
}  // namespace velkin
