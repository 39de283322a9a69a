#include "output/wav.hpp"

#include <array>
#include <cerrno>

namespace velmor {

namespace {

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
}

void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    put32(b, std::uint32_t(v));
    put32(b, std::uint32_t(v >> 32));
}

void put_text(std::vector<std::uint8_t>& b, const char* four) {
    for (int k = 0; k < 4; ++k) b.push_back(std::uint8_t(four[k]));
}

// "fmt " chunk and the "data" tag: the 32 bytes that every header of this writer shares.
void put_format_and_data_tag(std::vector<std::uint8_t>& b) {
    put_text(b, "fmt ");
    put32(b, 16);
    for (std::uint8_t byte : {1, 0, 2, 0}) b.push_back(byte);       // integer PCM, 2 channels
    put32(b, 44100);
    put32(b, 176400);                                              // bytes per second
    for (std::uint8_t byte : {4, 0, 16, 0}) b.push_back(byte);     // 4 bytes/frame, 16 bits
    put_text(b, "data");
}

std::vector<std::uint8_t> riff_header(std::uint32_t riff_size, std::uint32_t data_size) {
    std::vector<std::uint8_t> b;
    put_text(b, "RIFF");
    put32(b, riff_size);
    put_text(b, "WAVE");
    put_format_and_data_tag(b);
    put32(b, data_size);
    return b;
}

}  // namespace

std::vector<std::uint8_t> wav_header_for_frames(std::uint64_t frames, bool rf64) {
    const std::uint64_t data = frames * 4;
    if (!rf64) return riff_header(std::uint32_t(36 + data), std::uint32_t(data));
    std::vector<std::uint8_t> b;
    put_text(b, "RF64");
    put32(b, wav_unknown_size);
    put_text(b, "WAVE");
    put_text(b, "ds64");
    put32(b, 28);
    put64(b, 72 + data);                   // file length less 8: 80 header bytes, then the data
    put64(b, data);
    put64(b, frames);
    put32(b, 0);                           // no table of further chunk sizes
    put_format_and_data_tag(b);
    put32(b, wav_unknown_size);
    return b;
}

std::vector<std::uint8_t> wav_header_bytes(std::int32_t block_count) {
    if (block_count == -1) return riff_header(wav_unknown_size, wav_unknown_size);
    const std::uint64_t blocks = block_count < 0 ? 0 : std::uint64_t(block_count);
    return wav_header_for_frames(blocks * 128, block_count > wav_max_riff_blocks);
}

std::unique_ptr<WavFile> wav_open(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return nullptr;
    auto w = std::make_unique<WavFile>();
    w->stream.reset(f);
    w->name = name;
    return w;
}

void wav_write_header(WavFile& w, std::int32_t block_count) {
    w.sizes_known = block_count != -1;
    w.rf64 = block_count > wav_max_riff_blocks;
    w.promised_frames = block_count < 0 ? 0 : std::uint64_t(block_count) * 128;
    const std::vector<std::uint8_t> h = wav_header_bytes(block_count);
    std::fwrite(h.data(), 1, h.size(), w.stream.get());
}

void wav_write_block(const std::int16_t* samples, std::size_t frames, WavFile& w) {
    std::array<std::uint8_t, 4 * 128> bytes;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = frames - done < 128 ? frames - done : 128;
        for (std::size_t k = 0; k < 2 * n; ++k) {
            const auto v = std::uint16_t(samples[2 * done + k]);
            bytes[2 * k] = std::uint8_t(v & 0xFF);
            bytes[2 * k + 1] = std::uint8_t(v >> 8);
        }
        std::fwrite(bytes.data(), 1, 4 * n, w.stream.get());
        done += n;
    }
    w.frames_written += frames;
}

bool wav_check(WavFile& w) {
    if (w.error == 0 && std::ferror(w.stream.get())) w.error = errno != 0 ? errno : EIO;
    return w.error == 0;
}

namespace {

// Flushes the stream; a failure is recorded with the reason of that very flush.
bool flush(WavFile& w) {
    errno = 0;
    if (std::fflush(w.stream.get()) != 0 && w.error == 0) w.error = errno != 0 ? errno : EIO;
    return wav_check(w);
}

}  // namespace

bool wav_close(WavFile& w) {
    std::FILE* f = w.stream.get();
    const bool fits_riff = w.frames_written * 4 + 36 <= 0xFFFFFFFFull;
    const bool rewrite = !w.sizes_known || w.frames_written != w.promised_frames;
    if (rewrite && (w.rf64 || fits_riff) && wav_check(w) && flush(w) && std::fseek(f, 0, SEEK_SET) == 0) {
        const std::vector<std::uint8_t> h = wav_header_for_frames(w.frames_written, w.rf64);
        std::fwrite(h.data(), 1, h.size(), f);
    }
    flush(w);
    std::FILE* raw = w.stream.release();
    errno = 0;
    if (std::fclose(raw) != 0 && w.error == 0) w.error = errno != 0 ? errno : EIO;
    return w.error == 0;
}

}  // namespace velmor
