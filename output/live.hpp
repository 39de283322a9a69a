// Live output: a blocking 16-bit stereo stream at 44100 Hz on the default output device, fed one
// control block (128 frames) at a time. Playback paces the render.
#pragma once
#include <cstdint>
#include <string>

namespace velmor {

struct LiveStream;  // owns the sound library from open to close

struct LiveOpen {
    int status = 0;                        // 0, or the sound library's (negative) error code
    LiveStream* stream = nullptr;          // empty when opening failed
    std::string reason;                    // the library's text for a failure
};

LiveOpen live_open(double sample_rate, int channels);
// Queues all frames, waiting while the library has no room. False once the stream has failed.
bool live_write_block(LiveStream* stream, const std::int16_t* frames, unsigned long frame_count);
// Lets the queued audio play out (at most 2 s), stops, closes and shuts the library down.
int live_close(LiveStream* stream);

}  // namespace velmor
