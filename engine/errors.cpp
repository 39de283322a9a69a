// The library's one way out of a programming error.
#include "errors.hpp"

namespace kestrunix {

void fail(const ErrorHandler& handler, const std::string& what) {
    if (handler.report) handler.report(what.c_str(), handler.context);
    throw Error(what);
}

}  // namespace kestrunix
