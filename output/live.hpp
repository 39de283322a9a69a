// Live output: a blocking 16-bit stereo stream at 44100 Hz on the default output device, fed one
// control block (128 frames) at a time. Playback paces the render; waits are in milliseconds.
#pragma once
#include <cstdint>
#include <string>

namespace velmor {

struct LiveStream;  // owns the sound library from open to close

struct LiveOpen {
    int status = 0;                        // 0, or the sound library's (negative) error code
    LiveStream* stream = nullptr;          // empty when opening failed
    std::string reason;                    // one line saying why, for a failure
};

inline constexpr int live_retry_ms = 10;          // wait between tries while the queue is full
inline constexpr int live_stall_limit_ms = 5000;  // a device that takes nothing this long is lost
inline constexpr int live_drain_poll_ms = 20;     // the end: look at the queue this often
inline constexpr int live_drain_limit_ms = 2000;  // and stop after this long whatever it holds
// The failure of a device that took no frame for live_stall_limit_ms; the library's own codes are
// negative, so this one cannot be mistaken for one of them.
inline constexpr int live_stalled = 1;

// Initialises the sound library and opens and starts the stream; the library's own console
// chatter is kept off the console meanwhile.
LiveOpen live_open(double sample_rate, int channels);
// Queues all frames, waiting while the library has no room. Returns 0, or once the stream has
// failed the failure's code (the library's, or live_stalled), then and on every later call.
int live_write_block(LiveStream* stream, const std::int16_t* frames, unsigned long frame_count);
// One line saying why for a status that live_write_block returned.
std::string live_error_text(int status);
// Waits while frames are still queued (at most live_drain_limit_ms), then stops, closes and shuts
// the library down. Returns the stop's (or the close's) status. A stalled stream is only released:
// asking it to stop would wait on the stalled device.
int live_close(LiveStream* stream);

}  // namespace velmor
