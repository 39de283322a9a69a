// The run loop: live output opened, banner, engine start-up and the piece's setup, then the
// control blocks (control step, 128 samples, hand-over to live output, noise refresh) until the
// piece's length or end, a write error or a stop by signal; then teardown and the closing border.
#include "engine/run_loop.hpp"

#include <cstdio>
#include <cstring>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "frontend/console.hpp"
#include "frontend/interrupt.hpp"
#include "frontend/settings.hpp"
#include "kit/control.hpp"
#include "kit/ramp.hpp"
#include "output/live.hpp"
#include "output/wav.hpp"
#include "piece/piece.hpp"

namespace velmor {

using namespace kestrunix;

namespace {
void no_setup() {}
void no_sample_step() {}
void no_mix(WavFile*) {}
void no_control_step() {}
bool no_block_step(WavFile*) { return false; }
}  // namespace

std::array<EntryPoints, 1> entry_points{
    {{no_setup, no_sample_step, no_mix, no_control_step, no_block_step}}};

namespace {

float elapsed_seconds = 0.0f;
LiveStream* live = nullptr;
bool live_lost = false;                   // the stream failed during the run

void report_write_error(const WavFile& f) {
    std::printf("\ncould not write %s: %s\n", f.name.c_str(), std::strerror(f.error));
}

// Hands the block to live output; a stream that fails mid-run is reported once and dropped.
void hand_over_block() {
    if (!live) return;
    if (const int status = live_write_block(live, engine.out_block.data(), block_frames); status != 0) {
        std::printf("\nlive output stopped: %s\n", live_error_text(status).c_str());
        std::fflush(stdout);
        live_close(live);
        live = nullptr;
        live_lost = true;
    }
}

}  // namespace

void bind_entry_points() {
    entry_points[0] =
        EntryPoints{piece_setup, piece_sample_step, piece_mix, piece_control_step, piece_block_step};
}

void control_reset() {
    Kinds& k = engine.kinds;
    k.ctlosc.cursor = k.ctlosc.head;
    k.linenv.cursor = k.linenv.head;
    k.expenv.cursor = k.expenv.head;
    engine.ramp_cursor = engine.ramps.data();
}

void sample_reset() {
    engine.tape_cursor = engine.tape.data();
    engine.left_cursor = engine.left_bus.data();
    engine.right_cursor = engine.right_bus.data();
    for_each_sample_kind(engine.kinds, [](auto& kind) { kind.cursor = kind.head; });
}

void control_step(int piece) {
    control_reset();
    entry_points[piece].control_step();
    control_reset();
    process_rows();
    // The counts are signed: a kind with no unit (-1) runs no step.
    Kinds& k = engine.kinds;
    for (std::int16_t n = 0; n < k.ctlosc.count; ++n) k.ctlosc.cursor = ctlosc_step(k.ctlosc.cursor);
    for (std::int16_t n = 0; n < k.linenv.count; ++n) k.linenv.cursor = linenv_step(k.linenv.cursor);
    for (std::int16_t n = 0; n < k.expenv.count; ++n) k.expenv.cursor = expenv_step(k.expenv.cursor);
    for (int s = 0; s < max_voices; ++s) engine.ramp_cursor = ramp_slot_step(engine.ramp_cursor);
}

void run_block(int piece, WavFile* output_file) {
    control_step(piece);
    const EntryPoints& p = entry_points[piece];
    if (!p.block_step(output_file)) {
        for (int s = 0; s < block_frames; ++s) {
            sample_reset();
            p.sample_step();
            p.mix(output_file);
        }
    }
    hand_over_block();
    noise_refresh();
    engine.sample_index = 0;
}

int run_loop(std::int32_t block_count, WavFile* output_file) {
    LiveOpen opened;
    if (settings.live_output == 1) {
        opened = live_open(44100.0, 2);
        live = opened.stream;
    }
    print_banner(*settings.seed);
    engine_init(*settings.seed);
    bind_entry_points();
    entry_points[0].setup();

    int status = 0;
    bool stop = false;
    bool interrupted = false;
    if (settings.live_output == 1 && !live) {
        std::printf("live output could not be opened: %s\n", opened.reason.c_str());
        if (settings.file_output != 1) {
            status = 1;
            stop = true;
        }
    }
    std::fflush(stdout);

    std::uint16_t progress = 0;
    // 64 bits: an open-ended run may last longer than a signed 32-bit count of blocks.
    for (std::int64_t block = 0; !stop; ++block) {
        if (settings.fixed_length == 1 ? block >= block_count : engine.seq.end_flag == 1) break;
        // A stop asked for by hand (SIGINT, SIGTERM) takes effect between two blocks, so the file
        // ends on a whole block and its sizes can be filled in.
        if (interrupt_requested()) {
            interrupted = true;
            break;
        }
        run_block(0, output_file);
        elapsed_seconds = store(double(elapsed_seconds) + double(block_seconds));
        if (settings.fixed_length == 1) {
            ++progress;
            if (progress >= 17) {
                print_progress_bar(elapsed_seconds, settings.duration);
                progress = 0;
            }
        } else {
            print_seconds_line(elapsed_seconds);
        }
        if (output_file && !wav_check(*output_file)) {
            status = 1;
            break;
        }
        // With the device gone and no file, the rest of the piece would go nowhere.
        if (live_lost && settings.file_output != 1) {
            status = 1;
            break;
        }
    }

    if (live) live_close(live);
    live = nullptr;
    free_all_units();
    if (output_file && settings.file_output == 1 && !wav_close(*output_file)) status = 1;
    if (output_file && output_file->error != 0) report_write_error(*output_file);
    if (status == 0 && interrupted) std::printf("\nrender stopped after %.4f seconds\n", double(elapsed_seconds));
    if (status == 0) print_closing_border();
    if (status == 0 && interrupted) status = interrupt_exit_status();
    std::fflush(stdout);
    return status;
}

}  // namespace velmor
