// The piece writer's WAV file: libsndfile does the format, this file looks at every result it
// gives. 16-bit files take the engine's 16-bit frames as they are; float files take its float
// frames divided by 32768, so the kit's full scale becomes libsndfile's 1.0.
#include "wav_writer.hpp"

#include <sndfile.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "../engine/format.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

namespace {

constexpr double float_full_scale = 32768.0;  // the tables' amplitude: a sample of 32768 is 1.0

int sndfile_format(WavFormat format) {
    return SF_FORMAT_WAV | (format == WavFormat::float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
}

}  // namespace

struct WavWriter::File {
    SNDFILE* sf = nullptr;
};

void WavWriter::FileCloser::operator()(File* f) const {
    if (f->sf) sf_close(f->sf);
    delete f;
}

WavWriter::WavWriter(const std::string& path, WavFormat format) : path_(path), format_(format) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = sndfile_format(format);
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) {
        error_ = "cannot create " + path + ": " + sf_strerror(nullptr);
        return;
    }
    file_.reset(new File{sf});
}

WavWriter::~WavWriter() = default;
WavWriter::WavWriter(WavWriter&& other) noexcept = default;
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept = default;

bool WavWriter::write(const Engine& e) {
    if (!ok()) return false;
    if (closed_ || !file_) {
        error_ = "cannot write " + path_ + ": the file is closed";
        return false;
    }
    sf_count_t taken = 0;
    if (format_ == WavFormat::pcm16) {
        taken = sf_writef_short(file_->sf, block_samples_of(e).data(), block_frames);
    } else {
        const std::span<const float, block_samples> from = block_floats_of(e);
        std::array<float, block_samples> scaled;
        for (int k = 0; k < block_samples; ++k) scaled[k] = store(double(from[k]) / float_full_scale);
        taken = sf_writef_float(file_->sf, scaled.data(), block_frames);
    }
    if (taken > 0) frames_ += taken;
    if (taken != block_frames) {
        error_ = "cannot write " + path_ + ": " + sf_strerror(file_->sf);
        return false;
    }
    return true;
}

bool WavWriter::close() {
    if (closed_ || !file_) return ok();
    closed_ = true;
    // The header is brought up to date first, so that a failure to write it is seen: the close
    // itself would write it without saying whether it could.
    sf_command(file_->sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(file_->sf) != SF_ERR_NO_ERROR && ok())
        error_ = "cannot finish " + path_ + ": " + sf_strerror(file_->sf);
    SNDFILE* sf = std::exchange(file_->sf, nullptr);
    file_.reset();
    errno = 0;
    if (sf_close(sf) != 0 && ok())
        error_ = "cannot close " + path_ + ": " + (errno != 0 ? std::strerror(errno) : "the sound library failed");
    return ok();
}

namespace {

// Hands each finished block to the file; a block the file does not take ends the run.
struct BlockWriter {
    WavWriter& out;
    bool block(Engine& e, std::int64_t) { return out.write(e); }
};

}  // namespace

bool render_to_wav(Engine& e, Piece piece, RunLength length, const std::string& path, WavFormat format,
                   std::string* error) {
    WavWriter out{path, format};
    if (out.ok()) run_piece(e, piece, length, BlockWriter{out});
    const bool written = out.close();
    if (!written && error) *error = out.error();
    return written;
}

}  // namespace kestrunix
