// The run loop: live output opened, banner, the engine made and the piece run on it by the
// library, block by block; each finished block goes to the file and to live output, with the
// progress bar, until the piece's length or end, a write error or a stop by signal; then
// teardown and the closing border.
#include "frontend/run.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "frontend/console.hpp"
#include "frontend/interrupt.hpp"
#include "frontend/settings.hpp"
#include "frontend/streams.hpp"
#include "output/encoded.hpp"
#include "output/live.hpp"
#include "output/wav.hpp"
#include "piece/pieces.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

// Below the banner, which clears the screen: temporaries of this name that earlier runs left.
// A message, seen in a quiet run too.
void report_earlier_takes(const WavFile& f) {
    if (f.earlier_takes.empty()) return;
    std::fflush(stdout);
    std::fprintf(messages(), "unfinished takes of %s from earlier runs:", f.name.c_str());
    for (const std::string& t : f.earlier_takes) std::fprintf(messages(), " %s", t.c_str());
    std::fprintf(messages(), "\n");
    std::fflush(messages());
}

void report_write_error(const WavFile& f) {
    std::fprintf(messages(), "\ncould not write %s: %s\n", f.name.c_str(), std::strerror(f.error));
    if (!f.temp_name.empty()) std::fprintf(messages(), "what was written is kept in %s\n", f.temp_name.c_str());
}

// What the program does with the run as the library drives it: the live device's failure told
// once the piece is set up, the stop signals asked for between blocks, and every finished block
// written, played and counted on the progress bar.
struct ProgramRun {
    const Settings& settings;
    const LoadedPiece& piece;
    WavFile* output_file;
    LiveOpen opened;
    LiveStream* live = nullptr;
    bool live_lost = false;                // the stream failed during the run
    int status = 0;
    bool interrupted = false;
    std::uint16_t progress = 0;
    EncodedFile* encoded = nullptr;

    // The piece's report goes where its setup used to print it, between the banner and the bar.
    bool started(Engine&, std::string_view report) {
        std::fwrite(report.data(), 1, report.size(), stdout);
        bool go = true;
        if (settings.live_output && !live) {
            std::fprintf(messages(), "live output could not be opened: %s\n", opened.reason.c_str());
            if (!settings.file_output) {
                status = 1;
                go = false;
            }
        }
        std::fflush(stdout);
        return go;
    }

    // A stop asked for by hand (SIGINT, SIGTERM, SIGHUP) takes effect between two blocks, so the
    // file ends on a whole block and its sizes can be filled in.
    bool stop_requested() {
        interrupted = interrupt_requested();
        return interrupted;
    }

    bool block(Engine& e, std::int64_t index) {
        // At 24 bits or float the file is made from the mix's floats, not from the 16-bit frames.
        const bool floats = settings.depth.value_or(16) != 16;
        if (output_file && floats) wav_write_floats(e.out_float.data(), block_frames, *output_file);
        else if (output_file) wav_write_block(e.out_block.data(), block_frames, *output_file);
        if (encoded && !(floats ? encoded_write_floats(*encoded, e.out_float.data(), block_frames)
                                : encoded_write(*encoded, e.out_block.data(), block_frames))) {
            status = 1;
            return false;
        }
        hand_over_block(e);
        if (!piece.length.until_ended) {
            ++progress;
            if (progress >= bar_interval) {
                print_progress_bar(elapsed_seconds(index + 1), piece.duration);
                progress = 0;
            }
        } else {
            print_seconds_line(elapsed_seconds(index + 1));
        }
        if (output_file && !wav_check(*output_file)) {
            status = 1;
            return false;
        }
        // With the device gone and no file, the rest of the piece would go nowhere.
        if (live_lost && !settings.file_output) {
            status = 1;
            return false;
        }
        return true;
    }

    // Hands the block to live output; a stream that fails mid-run is reported once and dropped.
    void hand_over_block(const Engine& e) {
        if (!live) return;
        if (const int failed = live_write_block(live, e.out_block.data(), block_frames); failed != 0) {
            std::fprintf(messages(), "\nlive output stopped: %s\n", live_error_text(failed).c_str());
            std::fflush(stdout);
            live_close(live);
            live = nullptr;
            live_lost = true;
        }
    }
};

}  // namespace

int run_loop(const Settings& s, const PieceDescriptor& described, const LoadedPiece& piece, WavFile* output_file,
             EncodedFile* encoded) {
    ProgramRun run{s, piece, output_file, {}};
    run.encoded = encoded;
    if (s.live_output) {
        run.opened = live_open(double(sample_rate), channels);
        run.live = run.opened.stream;
    }
    print_banner(*s.seed, described.title);
    if (output_file) report_earlier_takes(*output_file);
    // The program's one engine, which ends the process on an internal error.
    auto engine = std::make_unique<Engine>(*s.seed, ErrorHandler{report_internal_error, nullptr});
    if (piece.use_threads) piece.use_threads(piece.record.get(), s.threads.value_or(usable_cores()));
    const std::int64_t blocks = run_piece(*engine, piece.piece, piece.length, run);

    if (run.live) live_close(run.live);
    run.live = nullptr;
    engine.reset();
    int status = run.status;
    if (output_file) interrupt_hold();
    if (encoded) {
        if (!encoded_close(*encoded)) {
            std::fprintf(messages(), "\ncould not write %s: %s\n", s.output_name.c_str(), encoded_error(*encoded).c_str());
            status = 1;
        }
    } else if (output_file) {
        if (!wav_close(*output_file)) status = 1;
        if (output_file->error != 0) report_write_error(*output_file);
    }
    if (status == 0 && run.interrupted) print_stop_message(elapsed_seconds(blocks));
    if (status == 0) print_closing_border();
    if (status == 0 && run.interrupted) status = interrupt_exit_status();
    std::fflush(stdout);
    return status;
}

}  // namespace velmor
