#include "output/live.hpp"

#include <portaudio.h>

#include <chrono>
#include <thread>

namespace velmor {

struct LiveStream {
    PaStream* pa = nullptr;
    bool failed = false;
};

LiveOpen live_open(double sample_rate, int channels) {
    LiveOpen result;
    PaError e = Pa_Initialize();
    if (e != paNoError) {
        result.status = e;
        result.reason = Pa_GetErrorText(e);
        return result;
    }
    PaStream* pa = nullptr;
    e = Pa_OpenDefaultStream(&pa, 0, channels, paInt16, sample_rate, 128, nullptr, nullptr);
    if (e == paNoError) e = Pa_StartStream(pa);
    if (e != paNoError) {
        if (pa) Pa_CloseStream(pa);
        Pa_Terminate();
        result.status = e;
        result.reason = Pa_GetErrorText(e);
        return result;
    }
    result.stream = new LiveStream{pa};
    return result;
}

bool live_write_block(LiveStream* s, const std::int16_t* frames, unsigned long frame_count) {
    if (!s || s->failed) return false;
    unsigned long done = 0;
    while (done < frame_count) {
        const long room = Pa_GetStreamWriteAvailable(s->pa);
        if (room < 0) {
            s->failed = true;
            return false;
        }
        if (room == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const unsigned long n = std::min<unsigned long>(frame_count - done, static_cast<unsigned long>(room));
        const PaError e = Pa_WriteStream(s->pa, frames + 2 * done, n);
        if (e != paNoError && e != paOutputUnderflowed) {
            s->failed = true;
            return false;
        }
        done += n;
    }
    return true;
}

int live_close(LiveStream* s) {
    if (!s) return 0;
    for (int waited = 0; waited < 2000 && !s->failed; waited += 20) {
        const long room = Pa_GetStreamWriteAvailable(s->pa);
        const PaStreamInfo* info = Pa_GetStreamInfo(s->pa);
        (void)info;
        if (room < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    PaError e = Pa_StopStream(s->pa);
    if (e == paNoError) e = Pa_CloseStream(s->pa);
    Pa_Terminate();
    delete s;
    return e;
}

}  // namespace velmor
