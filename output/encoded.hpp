// Output through libsndfile: FLAC, Ogg Vorbis and Opus files chosen by the name's extension, and
// any format at another sample rate, resampled by libsoxr. The specified WAV writer (wav.hpp)
// stays the one for WAV at 44100 Hz, and its output (a locked temporary renamed over the name
// once it has been closed well, or a pipe or a device written in place) carries these formats
// too: the encoder's bytes go into it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "output/wav.hpp"

namespace velmor {

enum class OutputFormat { wav, flac, ogg, opus };

// The format a file name asks for by its extension (case does not matter); any other name is WAV.
OutputFormat format_of(const std::string& name);
// True when the name ends in the extension of some other audio format (.mp3, .aiff, ...), which
// is written as WAV all the same.
bool looks_like_other_audio(const std::string& name);
// The rate a file of `format` is written at when `wanted` is asked for: Opus holds only 8, 12,
// 16, 24 and 48 kHz, and takes the next rate up.
int encoded_rate(OutputFormat format, int wanted);

struct WavFile;
struct EncodedFile;
struct EncodedDeleter {
    void operator()(EncodedFile* f) const;
};
using EncodedHandle = std::unique_ptr<EncodedFile, EncodedDeleter>;

// What a FLAC, Ogg or Opus file tells of the run that made it, enough to render it again: kept as
// the file's TITLE ("<title>, seed N"), SOFTWARE (the version) and COMMENT, whose first line is
// the command ("velmor -p=PIECE -s=N") and the rest the parameter text as the run read it.
struct RunTags {
    std::string piece;                     // the name of -p=
    std::string title;                     // the piece's banner line
    std::uint32_t seed = 0;
    std::string version;                   // "velmor 1.00"
    std::string parameters;                // the parameter file's text
    // False where the text could not go into the format's tags (tags_unfit) and the file names
    // the piece and the seed only.
    bool parameters_kept = true;
};

// The longest COMMENT an Opus file of the library keeps: beyond about 50 KiB its tags are lost
// whole (FLAC and Ogg Vorbis keep 1 MiB).
inline constexpr std::size_t opus_tags_limit = 48 * 1024;
// Why the parameter text of `tags` cannot go into the tags of `format`, which then leave it out;
// empty where it can. Tags are UTF-8 text (FLAC loses them whole for any other byte), and Opus
// tags hold opus_tags_limit bytes.
std::string tags_unfit(OutputFormat format, const RunTags& tags);

// How an encoded file is made, beyond its format and rates.
struct EncodeOptions {
    // FLAC: 16 or 24 bits; WAV at another rate: any depth. Ogg and Opus take 16-bit frames.
    WavDepth depth = WavDepth::pcm16;
    // Ogg and Opus: the encoder's quality, 0 (smallest) to 1 (best); none: the format's default.
    std::optional<double> quality;
    std::optional<RunTags> tags;           // FLAC, Ogg and Opus
};

// The quality Ogg Vorbis and Opus are written at without --quality=: Vorbis as the encoder's own
// high setting; Opus, whose bit rate follows the setting (about 12 + 450 x Q kbit/s in stereo),
// at about 135 kbit/s.
double default_quality(OutputFormat format);

// Encodes a stream of 16-bit stereo frames at `input_rate` Hz, written at `rate` Hz, into the
// output `out` opened by wav_open (a temporary, a pipe or a device), which it claims
// (wav_claim) once the encoder has started. Ogg streams get the serial number `serial`, so
// that the same frames give the same bytes. Empty with `reason` set when it cannot start.
EncodedHandle encoded_open(WavFile& out, OutputFormat format, int input_rate, int rate, std::uint32_t serial,
                           std::string& reason);
// The same with `options`; its depth decides which of the two writes below the frames go through.
EncodedHandle encoded_open_with(WavFile& out, OutputFormat format, int input_rate, int rate, std::uint32_t serial,
                                const EncodeOptions& options, std::string& reason);
// Appends `frames` interleaved stereo frames; false (and the reason kept) on a failure.
bool encoded_write(EncodedFile& f, const std::int16_t* samples, std::size_t frames);
// Appends `frames` frames of the mix's floats (the +-32768 scale), for a file of 24 bits or
// floats, made as the WAV writer makes them (wav_sample24, wav_sample_float); resampled first
// where the rate differs.
bool encoded_write_floats(EncodedFile& f, const float* samples, std::size_t frames);
// Flushes the resampler and the encoder, then closes the output with wav_close (a temporary
// takes its name, or is removed after a failure); false on any failure.
bool encoded_close(EncodedFile& f);
// Why the last operation failed.
const std::string& encoded_error(const EncodedFile& f);
// The tags of a file that velmor wrote; none, with `reason` set, when it cannot be read or holds
// no tags of velmor's. A file whose parameter text was left out has `parameters_kept` false.
std::optional<RunTags> read_run_tags(const std::string& name, std::string& reason);

// The encoding library and its version, for --version.
std::string encoder_version();

}  // namespace velmor
