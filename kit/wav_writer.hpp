// A WAV file for a piece writer: the engine's finished blocks written through libsndfile, stereo
// at the engine's sample rate, as 16-bit integers (the frames the mix clipped and truncated) or as
// 32-bit floats (the frames as the mix stored them, scaled from +-32768 to +-1.0 and not clipped).
// Failures come back as results and a message; nothing here prints or ends the process.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "../engine/scheduler.hpp"

namespace kestrunix {

enum class WavFormat : std::uint8_t {
    pcm16,                                 // the engine's 16-bit frames, byte for byte
    float32,                               // the engine's float frames divided by 32768
};

// An open WAV file. The file is finished when the writer is closed or destroyed; close() says
// whether all of it reached the file, the destructor cannot.
class WavWriter {
public:
    // Creates (or replaces) the file at `path`. If that fails, ok() is false and error() says why.
    explicit WavWriter(const std::string& path, WavFormat format = WavFormat::pcm16);
    ~WavWriter();
    WavWriter(WavWriter&& other) noexcept;
    WavWriter& operator=(WavWriter&& other) noexcept;

    // True while the file is open or closed well and no write has failed.
    bool ok() const { return error_.empty(); }
    // Why not, naming the file; empty while ok().
    const std::string& error() const { return error_; }
    // Frames the file has taken so far.
    std::int64_t frames() const { return frames_; }

    // Appends the block that `e` finished last (its output block, block_frames stereo frames).
    // False, with error() set, if the writer is not ok or closed, or the file did not take it all.
    bool write(const Engine& e);
    // Brings the header up to date and closes the file. True if every write and the close
    // succeeded; a second close gives the first one's answer.
    bool close();

private:
    struct File;
    struct FileCloser {
        void operator()(File* f) const;
    };
    std::unique_ptr<File, FileCloser> file_;
    std::string path_;
    WavFormat format_ = WavFormat::pcm16;
    std::string error_;
    std::int64_t frames_ = 0;
    bool closed_ = false;
};

// Runs `piece` on `e` from its setup for `length` into a new WAV file at `path`: every block is
// written as it is finished. False if the file cannot be made or written (the run stops at the
// first block the file did not take, and what was written stays), with the reason in `*error`
// when `error` is given. The file is opened before the piece is set up, so a bad path builds
// nothing. Programming errors of the piece go through the engine's reporter as everywhere.
bool render_to_wav(Engine& e, Piece piece, RunLength length, const std::string& path,
                   WavFormat format = WavFormat::pcm16, std::string* error = nullptr);

}  // namespace kestrunix
