// The library's one way out of a programming error.
#include "errors.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrunix {

void report_and_exit(const char* what, void*) {
    std::printf("internal error: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

void fail(const ErrorHandler& handler, const std::string& what) {
    if (handler.report) handler.report(what.c_str(), handler.context);
    else report_and_exit(what.c_str(), nullptr);
    throw Error(what);
}

}  // namespace kestrunix
