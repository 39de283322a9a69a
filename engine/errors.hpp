// How the library reports a programming error (a unit number that names no unit, a value that a
// field cannot hold, a unit handed to an engine that does not own it): through one reporting
// function per engine, which the caller may give, and then by throwing kestrunix::Error from the
// failing call, so that nothing goes on with a broken network. The library itself never prints
// or ends the process: what a program does with the message (the velmor program prints it and
// ends) is its caller's to say.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrunix {

using ErrorReporter = void (*)(const char* what, void* context);

struct ErrorHandler {
    ErrorReporter report = nullptr;        // nothing: the failing call only throws
    void* context = nullptr;               // handed to `report` as it is
};

// What a failing call throws once the reporter, if any, has returned.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reports `what` through `handler`; throws Error if the reporter returns.
[[noreturn]] void fail(const ErrorHandler& handler, const std::string& what);

}  // namespace kestrunix
