#pragma once
// The one error value of the system, and the Result type that carries it.
//
// Every failing operation reports an APIError: an HTTP status chosen by the code that fails
// and one complete sentence for the person who sees it. The device API answers with both,
// the command line prints the sentence alone. Code that must tell failures apart is given a
// typed outcome by the code that knows which one happened; the status is chosen for the reply,
// and errors are never compared as a whole.

#include <cerrno>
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

// Whether the same attempt, made again with nothing changed by a person, can get further than
// this failure. Only the code that fails knows the cause, so it says so where it makes the
// error: a file of the wrong kind, rights refused or a text that does not decode are met again
// by every retry (`lasting`); a full disk, a busy port or a network that is not up yet may
// pass by themselves. The daemon's exit status carries it to a service manager, which retries
// only what may pass.
enum class Recurrence { mayPass, lasting };

struct APIError {
    int status = 500;
    std::string description;
    Recurrence recurrence = Recurrence::mayPass;

    // Any failure that is not an APIError of its own becomes this at the edges.
    static APIError internal() { return {500, "An internal bouncer error occurred."}; }
    // The same error, as one that a retry meets again.
    APIError lasting() && {
        recurrence = Recurrence::lasting;
        return std::move(*this);
    }
};

// What a retry of a system call that failed with `code` (an errno value) meets: the file
// system's refusals of a path (a file where a folder must be, a link refused, rights the user
// lacks, a read-only mount) come back each time; anything else (no space, too many open files,
// an input/output error, an address in use or not up yet) may pass.
inline Recurrence recurrenceOfSystemError(int code) {
    switch (code) {
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case EEXIST:
        return Recurrence::lasting;
    default:
        return Recurrence::mayPass;
    }
}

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

// `result`, its error marked as one that a retry meets again: for code that reads back what a
// file already holds, where a record that does not decode today will not decode tomorrow.
template <class T>
Result<T> lastingOnFailure(Result<T> result) {
    if (!result) result.error().recurrence = Recurrence::lasting;
    return result;
}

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
using platform::lastingOnFailure;
using platform::Recurrence;
using platform::Result;
using platform::Status;
}  // namespace velkin
