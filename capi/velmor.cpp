// The C interface: argument checks, the frames of whole blocks handed out in calls of any size,
// the resampling to other rates, and every failure turned into a status and a message. The
// pieces themselves are reached through the adapter alone.
//
// Frames pass through one queue of interleaved floats at the output rate. At 44100 Hz a block
// goes in as it is (each 16-bit sample / 32768); at another rate each block goes through libsoxr,
// always one block per call, so that the resampler sees the same calls whatever the caller asks
// for and its output does not depend on how the render is divided. libsoxr sets up its buffers
// lazily during its first calls: the first warm_blocks blocks are resampled at open, into the
// queue, so that no render call allocates. After the piece's last block silence is resampled
// until the output holds the piece's length at the output rate.
#include "velmor.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/adapter.hpp"
#include "capi/entries.hpp"

namespace {

using namespace velmor::capi;

// Blocks resampled at open. libsoxr's buffers reach their size within the first 60 blocks at
// every rate from 8000 to 384000 Hz (the allocation test checks the rates around both ends).
constexpr int warm_blocks = 128;

struct SoxrDelete {
    void operator()(soxr_t s) const { soxr_delete(s); }
};
using Resampler = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDelete>;

// A piece being rendered: its run and the frames made from it that no call has taken yet.
struct Stream {
    RunHandle run;
    Resampler resampler;                   // none at 44100 Hz
    double ratio = 1.0;                    // output rate / 44100
    std::vector<float> queue;              // interleaved frames at the output rate
    std::size_t head = 0, tail = 0;        // frames [head, tail) wait to be taken
    std::size_t room = 0;                  // space the resampler is given at the tail, in frames
    std::array<std::int16_t, 2 * block_frames> block{};
    std::array<float, 2 * block_frames> block_in{};
    std::int64_t blocks_in = 0;            // the piece's blocks put in
    bool piece_over = false;
    std::int64_t made = 0;                 // frames put in the queue
    std::int64_t length = -1;              // frames the render gives in all, once the piece is over
    std::int64_t given = 0;                // frames taken
};

std::size_t waiting(const Stream& s) { return s.tail - s.head; }

// Room at the tail for one more block's output: the waiting frames moved to the front when the
// tail is too close to the end.
void make_room(Stream& s) {
    if (s.tail + s.room <= s.queue.size() / 2) return;
    std::memmove(s.queue.data(), s.queue.data() + 2 * s.head, sizeof(float) * 2 * waiting(s));
    s.tail -= s.head;
    s.head = 0;
}

// One more block into the queue: the piece's next one, or silence after its end while the
// resampler still owes frames. False when nothing more will come.
bool fill(Stream& s) {
    if (!s.piece_over) {
        if (next_block(*s.run, s.block)) {
            ++s.blocks_in;
            for (std::size_t i = 0; i < s.block.size(); ++i) s.block_in[i] = float(s.block[i]) / 32768.0f;
        } else {
            s.piece_over = true;
            const double frames = double(s.blocks_in) * block_frames;
            s.length = s.resampler ? std::int64_t(std::floor(frames * s.ratio + 0.5)) : std::int64_t(frames);
        }
    }
    if (s.piece_over) {
        if (!s.resampler || s.made >= s.length) return false;
        s.block_in.fill(0.0f);
    }
    make_room(s);
    float* at = s.queue.data() + 2 * s.tail;
    if (!s.resampler) {
        std::memcpy(at, s.block_in.data(), sizeof(float) * s.block_in.size());
        s.tail += block_frames;
        s.made += block_frames;
        return true;
    }
    std::size_t used = 0, out = 0;
    if (const soxr_error_t e = soxr_process(s.resampler.get(), s.block_in.data(), block_frames, &used, at,
                                            s.queue.size() / 2 - s.tail, &out))
        throw std::runtime_error(std::string("resampling failed: ") + e);
    if (used != std::size_t(block_frames)) throw std::runtime_error("the resampler did not take a whole block");
    s.tail += out;
    s.made += std::int64_t(out);
    return true;
}

// The stream of s.run from the piece's start, at `rate`: the queue empty, the resampler made
// anew and its first blocks resampled.
void prepare(Stream& s, double rate) {
    RunHandle run = std::move(s.run);
    s = Stream{};
    s.run = std::move(run);
    s.ratio = rate / native_rate;
    // libsoxr hands its output out in bursts, of up to 52 blocks' worth at 8000 Hz (1202 frames)
    // and 6 at 384000 Hz (6496): with room for twice that it always hands out all it has, so that
    // nothing stays in buffers of its own that could grow in a render call.
    s.room = std::size_t(std::ceil(8.0 * block_frames * s.ratio)) + 4096;
    // Frames that may wait in the queue when a block goes in: those a call asks for, and at
    // other rates those of the blocks resampled at open.
    std::size_t waiting_most = VELMOR_MAX_FRAMES;
    if (rate != native_rate) {
        soxr_error_t e = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        s.resampler.reset(soxr_create(native_rate, rate, 2, &e, &io, &quality, &runtime));
        if (e || !s.resampler) throw std::runtime_error(std::string("the resampler could not be made: ") + (e ? e : ""));
        waiting_most = std::max(waiting_most, std::size_t(std::ceil((warm_blocks + 1) * block_frames * s.ratio)));
    }
    s.queue.assign(2 * (waiting_most + s.room), 0.0f);
    if (s.resampler)
        for (int b = 0; b < warm_blocks && fill(s); ++b) {
        }
}

// Takes up to `frames` frames from the queue into the caller's buffers; the count taken.
std::size_t take(Stream& s, float* left, float* right, std::size_t frames) {
    while (waiting(s) < frames && fill(s)) {
    }
    std::size_t n = std::min(frames, waiting(s));
    if (s.length >= 0) n = std::size_t(std::min<std::int64_t>(std::int64_t(n), s.length - s.given));
    const float* q = s.queue.data() + 2 * s.head;
    // Resampled frames may overshoot full scale a little where the piece clips.
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = std::clamp(q[2 * i], -1.0f, 1.0f);
        right[i] = std::clamp(q[2 * i + 1], -1.0f, 1.0f);
    }
    s.head += n;
    s.given += std::int64_t(n);
    if (s.head == s.tail) s.head = s.tail = 0;
    return n;
}

std::optional<std::size_t> find_piece(const char* name) {
    for (std::size_t i = 0; i < piece_count(); ++i)
        if (std::strcmp(piece_info(i)->name, name) == 0) return i;
    return std::nullopt;
}

void copy_message(const std::string& message, char* error, std::size_t size) {
    if (!error || size == 0) return;
    const std::size_t n = std::min(message.size(), size - 1);
    std::memcpy(error, message.data(), n);
    error[n] = '\0';
}

// The readers' refusals are whole lines, some with a blank line before them.
std::string message_of(std::string refusal) {
    const std::size_t begin = refusal.find_first_not_of('\n');
    if (begin == std::string::npos) return {};
    const std::size_t end = refusal.find_last_not_of('\n');
    return refusal.substr(begin, end + 1 - begin);
}

std::string what_of(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
    return e.what();
}

}  // namespace

struct velmor_piece {
    std::size_t piece = 0;
    PieceInfo info{};
    std::vector<std::string> keys;         // of the piece's file, from its template
    std::string text;                      // the parameter file as it plays now
    std::uint32_t seed = 0;
    double rate = native_rate;
    Stream stream;                         // its run is set up once the open has read the text
    std::string error;
    bool failed = false;                   // the render hit an error; a reset or a rebuild clears it
};

namespace {

// The piece from its beginning, read from `text` and set up with `seed`: false, with the refusal
// in p->error, when the reader refuses the text, and the piece plays on as it was. An error on the
// way leaves the piece failed.
bool restart(velmor_piece* p, const std::string& text, std::uint32_t seed) {
    if (!p->stream.run) {
        Started started = start(p->piece, text, seed);
        if (!started.run) {
            p->error = message_of(std::move(started.refusal));
            return false;
        }
        p->stream.run = std::move(started.run);
    } else {
        const bool was_failed = p->failed;
        p->failed = true;
        if (auto refusal = velmor::capi::restart(*p->stream.run, text, seed)) {
            p->failed = was_failed;
            p->error = message_of(std::move(*refusal));
            return false;
        }
    }
    p->failed = true;
    prepare(p->stream, p->rate);
    p->text = text;
    p->seed = seed;
    p->failed = false;
    return true;
}

std::optional<std::size_t> key_index(const velmor_piece* p, const char* key) {
    for (std::size_t i = 0; i < p->keys.size(); ++i)
        if (p->keys[i] == key) return i;
    return std::nullopt;
}

bool live(const velmor_piece* p, const std::string& key) {
    return std::find(p->info.live_keys.begin(), p->info.live_keys.end(), key) != p->info.live_keys.end();
}

constexpr const char* no_piece = "no piece (a null pointer)";

}  // namespace

extern "C" {

size_t velmor_piece_count(void) { return piece_count(); }

const char* velmor_piece_name(size_t i) {
    const auto info = piece_info(i);
    return info ? info->name : nullptr;
}

const char* velmor_piece_description(size_t i) {
    const auto info = piece_info(i);
    return info ? info->description : nullptr;
}

const char* velmor_piece_file_name(size_t i) {
    const auto info = piece_info(i);
    return info ? info->file_name : nullptr;
}

const char* velmor_template(const char* piece) {
    if (!piece) return nullptr;
    const auto i = find_piece(piece);
    return i ? piece_info(*i)->template_text : nullptr;
}

velmor_piece* velmor_open(const char* piece, const char* params, uint32_t seed, double rate, char* error,
                          size_t error_size) {
    try {
        if (!piece) {
            copy_message("no piece named (a null pointer)", error, error_size);
            return nullptr;
        }
        const auto index = find_piece(piece);
        if (!index) {
            std::string names;
            for (std::size_t i = 0; i < piece_count(); ++i) names += std::string(i ? ", " : "") + piece_info(i)->name;
            copy_message("unknown piece \"" + std::string(piece) + "\" (the pieces: " + names + ")", error, error_size);
            return nullptr;
        }
        if (!(rate >= VELMOR_MIN_RATE && rate <= VELMOR_MAX_RATE)) {
            copy_message("the rate must be from 8000 to 384000 Hz", error, error_size);
            return nullptr;
        }
        auto p = std::make_unique<velmor_piece>();
        p->piece = *index;
        p->info = *piece_info(*index);
        p->keys = file_keys(p->info.layout, p->info.template_text);
        p->rate = rate;
        if (!restart(p.get(), params ? params : p->info.template_text, seed)) {
            copy_message(p->error, error, error_size);
            return nullptr;
        }
        copy_message("", error, error_size);
        return p.release();
    } catch (const std::exception& e) {
        copy_message(what_of(e), error, error_size);
    } catch (...) {
        copy_message("unknown error", error, error_size);
    }
    return nullptr;
}

long velmor_render(velmor_piece* p, float* left, float* right, uint32_t frames) {
    if (!p) return -1;
    if (!left || !right) {
        p->error = "no buffer for the frames (a null pointer)";
        return -1;
    }
    if (frames < 1 || frames > VELMOR_MAX_FRAMES) {
        p->error = "a render takes 1 to 8192 frames, not " + std::to_string(frames);
        return -1;
    }
    if (p->failed) return -1;
    try {
        return long(take(p->stream, left, right, frames));
    } catch (const std::exception& e) {
        p->error = what_of(e);
    } catch (...) {
        p->error = "unknown error";
    }
    p->failed = true;
    return -1;
}

int velmor_set(velmor_piece* p, const char* key, const char* value) {
    if (!p) return 1;
    try {
        if (!key || !value) {
            p->error = "no key or no value (a null pointer)";
            return 1;
        }
        const auto index = key_index(p, key);
        if (!index) {
            std::string names;
            for (const std::string& k : p->keys) names += (names.empty() ? "" : ", ") + k;
            p->error = "unknown key \"" + std::string(key) + "\" (the keys: " + names + ")";
            return 1;
        }
        if (const auto problem = value_problem(p->info.layout, value)) {
            p->error = *problem;
            return 1;
        }
        const std::string text = with_entry(p->info.layout, p->text, *index, key, value);
        if (live(p, key) && !p->failed) {
            if (auto refusal = apply_live(*p->stream.run, text)) {
                p->error = message_of(std::move(*refusal));
                return 1;
            }
            p->text = text;
            return 0;
        }
        return restart(p, text, p->seed) ? 0 : 1;
    } catch (const std::exception& e) {
        p->error = what_of(e);
    } catch (...) {
        p->error = "unknown error";
    }
    return 1;
}

int velmor_needs_rebuild(const velmor_piece* p, const char* key) {
    if (!p || !key || !key_index(p, key)) return -1;
    return live(p, key) ? 0 : 1;
}

size_t velmor_key_count(const velmor_piece* p) { return p ? p->keys.size() : 0; }

const char* velmor_key_name(const velmor_piece* p, size_t i) {
    return p && i < p->keys.size() ? p->keys[i].c_str() : nullptr;
}

const char* velmor_params(const velmor_piece* p) { return p ? p->text.c_str() : nullptr; }

int velmor_reset(velmor_piece* p, uint32_t seed) {
    if (!p) return 1;
    try {
        return restart(p, p->text, seed) ? 0 : 1;
    } catch (const std::exception& e) {
        p->error = what_of(e);
    } catch (...) {
        p->error = "unknown error";
    }
    return 1;
}

double velmor_length(const velmor_piece* p) {
    if (!p) return -1.0;
    const std::int64_t blocks = length_blocks(*p->stream.run);
    return blocks < 0 ? -1.0 : double(blocks) / blocks_per_second;
}

const char* velmor_report(const velmor_piece* p) {
    return p && p->stream.run ? velmor::capi::report(*p->stream.run).c_str() : "";
}

const char* velmor_error(const velmor_piece* p) { return p ? p->error.c_str() : no_piece; }

struct velmor_change {
    std::size_t piece = 0;
    bool live = false;
    std::string text;
    ReadingHandle reading;                 // of a key heard in play
};

velmor_change* velmor_prepare(const char* piece, const char* params, const char* key, const char* value,
                              char* error, size_t error_size) {
    try {
        if (!piece || !key || !value) {
            copy_message("no piece, key or value (a null pointer)", error, error_size);
            return nullptr;
        }
        const auto index = find_piece(piece);
        if (!index) {
            copy_message("unknown piece \"" + std::string(piece) + "\"", error, error_size);
            return nullptr;
        }
        const PieceInfo info = *piece_info(*index);
        const std::vector<std::string> keys = file_keys(info.layout, info.template_text);
        const auto at = std::find(keys.begin(), keys.end(), key);
        if (at == keys.end()) {
            copy_message("unknown key \"" + std::string(key) + "\"", error, error_size);
            return nullptr;
        }
        if (const auto problem = value_problem(info.layout, value)) {
            copy_message(*problem, error, error_size);
            return nullptr;
        }
        auto c = std::make_unique<velmor_change>();
        c->piece = *index;
        c->live = std::find(info.live_keys.begin(), info.live_keys.end(), std::string_view(key)) != info.live_keys.end();
        c->text = with_entry(info.layout, params ? params : info.template_text, std::size_t(at - keys.begin()), key, value);
        Read read = read_text(*index, c->text);
        if (!read.reading) {
            copy_message(message_of(std::move(read.refusal)), error, error_size);
            return nullptr;
        }
        if (c->live) c->reading = std::move(read.reading);
        copy_message("", error, error_size);
        return c.release();
    } catch (const std::exception& e) {
        copy_message(what_of(e), error, error_size);
    } catch (...) {
        copy_message("unknown error", error, error_size);
    }
    return nullptr;
}

const char* velmor_change_params(const velmor_change* c) { return c ? c->text.c_str() : nullptr; }

int velmor_change_live(const velmor_change* c) { return c && c->live ? 1 : 0; }

int velmor_apply(velmor_piece* p, velmor_change* c) {
    if (!p) return 1;
    try {
        if (!c) {
            p->error = "no change (a null pointer)";
            return 1;
        }
        if (c->piece != p->piece || !c->live || !c->reading) {
            p->error = c->piece != p->piece ? "the change is of another piece" : "the change needs the piece set up again";
            return 1;
        }
        if (p->failed) {
            p->error = "the piece has failed: reset it";
            return 1;
        }
        take_reading(*p->stream.run, *c->reading);
        p->text.swap(c->text);
        return 0;
    } catch (const std::exception& e) {
        p->error = what_of(e);
    } catch (...) {
        p->error = "unknown error";
    }
    return 1;
}

void velmor_change_free(velmor_change* c) { delete c; }

void velmor_close(velmor_piece* p) { delete p; }

}  // extern "C"
