// Live output in the WebAssembly builds: there is no sound library to reach a device from node, so
// opening always fails with a reason the program prints; the page plays through the browser instead.
#include "output/live.hpp"

namespace velmor {

namespace {
constexpr int not_available = -1;
}

LiveOpen live_open(double, int) {
    LiveOpen result;
    result.status = not_available;
    result.reason = "not available in the WebAssembly build";
    return result;
}

int live_write_block(LiveStream*, const std::int16_t*, unsigned long) { return not_available; }

std::string live_error_text(int) { return "not available in the WebAssembly build"; }

int live_close(LiveStream*) { return 0; }

}  // namespace velmor
