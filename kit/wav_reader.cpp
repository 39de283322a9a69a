// Reading 16-bit integer PCM WAV files chunk by chunk: "fmt " says what the samples are, "data"
// holds them little-endian; other chunks are skipped, each padded to an even length.
#include "wav_reader.hpp"

#include <array>
#include <string_view>

namespace kestrunix {

namespace {

constexpr std::uint16_t format_pcm = 1;
constexpr std::uint16_t format_extensible = 0xFFFE;

std::uint32_t le32(const std::uint8_t* b) {
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* b) { return std::uint16_t(b[0] | b[1] << 8); }

bool read_exact(std::FILE* f, std::uint8_t* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// Skips `n` bytes by reading them: the file may be a pipe, which cannot seek.
bool skip(std::FILE* f, std::uint64_t n) {
    std::array<std::uint8_t, 512> sink;
    while (n > 0) {
        const std::size_t step = n < sink.size() ? std::size_t(n) : sink.size();
        if (!read_exact(f, sink.data(), step)) return false;
        n -= step;
    }
    return true;
}

}  // namespace

std::unique_ptr<WavReader> wav_reader_open(const char* path) {
    auto r = std::make_unique<WavReader>();
    r->file.reset(std::fopen(path, "rb"));
    std::FILE* f = r->file.get();
    if (!f) return nullptr;
    std::array<std::uint8_t, 12> riff;
    if (!read_exact(f, riff.data(), riff.size())) return nullptr;
    if (std::string_view(reinterpret_cast<const char*>(riff.data()), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<const char*>(riff.data()) + 8, 4) != "WAVE")
        return nullptr;
    bool have_format = false;
    for (;;) {
        std::array<std::uint8_t, 8> head;
        if (!read_exact(f, head.data(), head.size())) return nullptr;
        const std::string_view id(reinterpret_cast<const char*>(head.data()), 4);
        const std::uint32_t size = le32(head.data() + 4);
        if (id == "fmt ") {
            std::array<std::uint8_t, 40> fmt{};
            if (size < 16) return nullptr;
            const std::uint32_t kept = size < fmt.size() ? size : std::uint32_t(fmt.size());
            if (!read_exact(f, fmt.data(), kept) || !skip(f, size - kept + (size & 1))) return nullptr;
            std::uint16_t tag = le16(fmt.data());
            // The extensible format names the real one in the first two bytes of its GUID.
            if (tag == format_extensible && size >= 26) tag = le16(fmt.data() + 24);
            r->channels = le16(fmt.data() + 2);
            if (tag != format_pcm || le16(fmt.data() + 14) != 16 || r->channels == 0) return nullptr;
            have_format = true;
        } else if (id == "data") {
            if (!have_format) return nullptr;
            // Whole frames only, as the format's block alignment counts them.
            r->items_left = std::uint64_t(size) / (2u * std::uint32_t(r->channels)) * std::uint32_t(r->channels);
            r->frame_bytes.resize(2 * std::size_t(r->channels));
            return r;
        } else if (!skip(f, std::uint64_t(size) + (size & 1))) {
            return nullptr;
        }
    }
}

std::int64_t wav_reader_read(WavReader& r, std::int16_t* items, std::int64_t count) {
    if (count <= 0 || count % r.channels != 0) return 0;
    const auto frame = std::size_t(r.channels);
    std::int64_t done = 0;
    // Frame by frame: a file cut short in the middle of a frame ends before that frame.
    while (done < count && r.items_left >= frame) {
        if (!read_exact(r.file.get(), r.frame_bytes.data(), r.frame_bytes.size())) {
            r.items_left = 0;
            break;
        }
        for (std::size_t k = 0; k < frame; ++k) items[done + std::int64_t(k)] = std::int16_t(le16(r.frame_bytes.data() + 2 * k));
        done += std::int64_t(frame);
        r.items_left -= frame;
    }
    return done;
}

}  // namespace kestrunix
