// How the host reports failure, in every layer:
//
// - A wrapper of system calls, and any step whose failure is one call's (a read, a write, an
//   epoll_ctl), returns bool, or a descriptor or count that is -1, and leaves errno as the call
//   set it; the caller logs it with log::SystemFailure.
// - A step whose failure a person reads (an option, the start, a file the operator named)
//   returns bool, or a handle that shows the failure itself (a Listener whose fd is -1), and
//   puts the whole message in a `std::string& error`; nothing returns an empty text for
//   success (a CLI11 validator keeps the library's own form).
// - A parser or decoder returns its value (std::optional, or bool with an out-parameter), or an
//   enum when the caller acts on more than success and failure (a lookup's outcome, a refused
//   request's status).
// - A constructor or a Start that can fail says so through ok() or a null result.
// - The request path throws nothing; a tool's main may catch what its setup throws.
//
// Log lines name what failed in one of two forms (core/log.h): log::SystemFailure for one
// system call, `open() "/x/post.log" failed (2: No such file or directory)`, and log::Failure
// for a step that is not one call, `writing a request body to a temporary file failed (28: No
// space left on device)`. A line about a connection ends with its client (", client: ADDRESS").
#pragma once

#include <string>
#include <utility>

namespace quorvhost::core {

// Puts the message in error and returns false, for `return Fail(error, ...)`.
inline bool Fail(std::string& error, std::string message)
{
    error = std::move(message);
    return false;
}

}  // namespace quorvhost::core
