// The run loop: live output opened, banner, engine start-up and the piece's setup, then the
// control blocks (one block of the scheduler, the frames to the file and to live output) until the
// piece's length or end, a write error or a stop by signal; then teardown and the closing border.
#include "frontend/run.hpp"

#include <cstdio>
#include <cstring>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "frontend/console.hpp"
#include "frontend/interrupt.hpp"
#include "frontend/settings.hpp"
#include "output/live.hpp"
#include "output/wav.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

LiveStream* live = nullptr;
bool live_lost = false;                   // the stream failed during the run

void report_write_error(const WavFile& f) {
    std::printf("\ncould not write %s: %s\n", f.name.c_str(), std::strerror(f.error));
    if (!f.temp_name.empty()) std::printf("what was written is kept in %s\n", f.temp_name.c_str());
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

int run_loop(const Settings& s, const EntryPoints& piece, WavFile* output_file) {
    LiveOpen opened;
    if (s.live_output) {
        opened = live_open(44100.0, 2);
        live = opened.stream;
    }
    print_banner(*s.seed, s.title);
    engine_init(*s.seed);
    piece.setup();

    int status = 0;
    bool stop = false;
    bool interrupted = false;
    if (s.live_output && !live) {
        std::printf("live output could not be opened: %s\n", opened.reason.c_str());
        if (!s.file_output) {
            status = 1;
            stop = true;
        }
    }
    std::fflush(stdout);

    std::uint16_t progress = 0;
    // 64 bits: an open-ended run may last longer than a signed 32-bit count of blocks.
    std::int64_t block = 0;
    for (; !stop; ++block) {
        if (s.fixed_length ? block >= s.block_count : piece.ended()) break;
        // A stop asked for by hand (SIGINT, SIGTERM, SIGHUP) takes effect between two blocks, so the file
        // ends on a whole block and its sizes can be filled in.
        if (interrupt_requested()) {
            interrupted = true;
            break;
        }
        run_block(piece);
        if (output_file) wav_write_block(engine.out_block.data(), block_frames, *output_file);
        hand_over_block();
        if (s.fixed_length) {
            ++progress;
            if (progress >= bar_interval) {
                print_progress_bar(elapsed_seconds(block + 1), s.duration);
                progress = 0;
            }
        } else {
            print_seconds_line(elapsed_seconds(block + 1));
        }
        if (output_file && !wav_check(*output_file)) {
            status = 1;
            break;
        }
        // With the device gone and no file, the rest of the piece would go nowhere.
        if (live_lost && !s.file_output) {
            status = 1;
            break;
        }
    }

    if (live) live_close(live);
    live = nullptr;
    free_all_units();
    if (output_file && !wav_close(*output_file)) status = 1;
    if (output_file && output_file->error != 0) report_write_error(*output_file);
    if (status == 0 && interrupted) print_stop_message(elapsed_seconds(block));
    if (status == 0) print_closing_border();
    if (status == 0 && interrupted) status = interrupt_exit_status();
    std::fflush(stdout);
    return status;
}

}  // namespace velmor
