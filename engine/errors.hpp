// How the library reports a programming error (a unit number that names no unit, a value that a
// field cannot hold, a unit handed to an engine that does not own it): through one reporting
// function per engine, which the caller may replace. The default prints "internal error: ..." on
// standard output and ends the process with status 1; a replacement that returns makes the
// failing call throw kestrunix::Error instead, so that nothing goes on with a broken network.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrunix {

using ErrorReporter = void (*)(const char* what, void* context);

struct ErrorHandler {
    ErrorReporter report = nullptr;        // nothing: the default, which ends the process
    void* context = nullptr;               // handed to `report` as it is
};

// What a failing call throws once a replaced reporter has returned.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The default reporter: "internal error: WHAT" on standard output, then exit status 1.
[[noreturn]] void report_and_exit(const char* what, void* context);

// Reports `what` through `handler`; throws Error if the reporter returns.
[[noreturn]] void fail(const ErrorHandler& handler, const std::string& what);

}  // namespace kestrunix
