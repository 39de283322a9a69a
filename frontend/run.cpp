// The run loop: live output opened, banner, the engine made and the piece run on it by the
// library, block by block; each finished block goes to the file and to live output, with the
// progress bar, until the piece's length or end, a write error or a stop by signal; then
// teardown and the closing border.
#include "frontend/run.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "frontend/console.hpp"
#include "frontend/interrupt.hpp"
#include "frontend/set_values.hpp"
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

// The line that begins a variant of --forever: its number and its seed, a message, so that a
// quiet run shows it too.
void announce_variant(std::uint64_t variant, std::uint32_t seed) {
    std::fflush(stdout);
    std::fprintf(messages(), "variant %llu: seed %u\n", static_cast<unsigned long long>(variant), unsigned(seed));
    std::fflush(messages());
}

// What the program does with the run as the library drives it: the live device's failure told
// once the piece is set up, the stop signals asked for between blocks, and every finished block
// written, played and counted on the progress bar.
struct ProgramRun {
    const Settings& settings;
    const LoadedPiece* piece;              // the variant playing now
    WavFile* output_file;
    LiveOpen opened;
    LiveStream* live = nullptr;
    bool live_lost = false;                // the stream failed during the run
    int status = 0;
    bool interrupted = false;
    std::uint16_t progress = 0;
    EncodedFile* encoded = nullptr;
    const PieceSource* source = nullptr;
    std::string own_file{};                // the piece's parameter file, as its report names it
    std::uint64_t variant = 0;             // --forever: the variants begun so far
    std::uint32_t seed = 0;                // the variant's seed

    // The piece's report goes where its setup used to print it, between the banner and the bar;
    // the report of a variant after the first is not shown again.
    bool started(Engine&, std::string_view report) {
        if (variant > 1) {
            announce_variant(variant, seed);
            return true;
        }
        if (source && !source->shown.empty()) {
            const std::string named = report_naming(std::string(report), own_file, source->shown);
            std::fwrite(named.data(), 1, named.size(), stdout);
        } else {
            std::fwrite(report.data(), 1, report.size(), stdout);
        }
        bool go = true;
        if (settings.live_output && !live) {
            std::fprintf(messages(), "live output could not be opened: %s\n", opened.reason.c_str());
            if (!settings.file_output) {
                status = 1;
                go = false;
            }
        }
        if (go && variant == 1) announce_variant(variant, seed);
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
        if (!piece->length.until_ended) {
            ++progress;
            if (progress >= bar_interval) {
                print_progress_bar(elapsed_seconds(index + 1), piece->duration);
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

int run_loop(const Settings& s, const PieceDescriptor& described, LoadedPiece piece, WavFile* output_file,
             EncodedFile* encoded, const PieceSource* source) {
    ProgramRun run{s, &piece, output_file, {}};
    run.encoded = encoded;
    run.source = source;
    run.own_file = described.file_name;
    if (s.live_output) {
        run.opened = live_open(double(sample_rate), channels);
        run.live = run.opened.stream;
    }
    print_banner(*s.seed, described.title);
    if (output_file) report_earlier_takes(*output_file);
    // The program's one engine, which ends the process on an internal error.
    auto engine = std::make_unique<Engine>(*s.seed, ErrorHandler{report_internal_error, nullptr});
    if (piece.use_threads) piece.use_threads(piece.record.get(), s.threads.value_or(usable_cores()));
    run.seed = *s.seed;
    if (s.forever) run.variant = 1;
    std::int64_t blocks = run_piece(*engine, piece.piece, piece.length, run);
    // --forever: each variant as the last one ends, on the same engine made new with the next
    // seed, and the piece read again from its text, so that variant k is the run of seed + k - 1.
    // The variant before goes with its threads. A variant that ran no block (a stop, a failure)
    // ends the run, as any stop does.
    std::int64_t last = blocks;
    while (s.forever && last > 0 && run.status == 0 && !run.interrupted && !(run.live_lost && !s.file_output)) {
        LoadResult again = described.load(source && source->text ? std::optional<std::string_view>(*source->text)
                                                                  : std::nullopt);
        if (std::string* problem = std::get_if<std::string>(&again)) {
            std::fprintf(messages(), "%s", problem->c_str());
            run.status = 1;
            break;
        }
        print_closing_border();
        console_new_bar();
        ++run.seed;
        ++run.variant;
        engine_reset(*engine, run.seed);
        piece = std::move(std::get<LoadedPiece>(again));
        if (piece.use_threads) piece.use_threads(piece.record.get(), s.threads.value_or(usable_cores()));
        run.progress = 0;
        last = run_piece(*engine, piece.piece, piece.length, run);
        blocks += last;
    }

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
