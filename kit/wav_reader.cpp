// Reading 16-bit integer PCM WAV files chunk by chunk from memory: "fmt " says what the samples
// are, "data" holds them little-endian; other chunks are skipped, each padded to an even length.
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

std::string_view four(const std::uint8_t* b) { return {reinterpret_cast<const char*>(b), 4}; }

}  // namespace

std::optional<Sound> wav_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || four(bytes.data()) != "RIFF" || four(bytes.data() + 8) != "WAVE") return std::nullopt;
    std::optional<Sound> sound;            // known once "fmt " has been read
    for (std::size_t at = 12; bytes.size() - at >= 8;) {
        const std::uint8_t* head = bytes.data() + at;
        const std::uint32_t size = le32(head + 4);
        at += 8;
        const std::size_t left = bytes.size() - at;
        if (four(head) == "fmt ") {
            if (size < 16 || left < size) return std::nullopt;
            const std::uint8_t* fmt = bytes.data() + at;
            std::uint16_t tag = le16(fmt);
            // The extensible format names the real one in the first two bytes of its GUID.
            if (tag == format_extensible && size >= 26) tag = le16(fmt + 24);
            const std::uint16_t channels = le16(fmt + 2);
            if (tag != format_pcm || le16(fmt + 14) != 16 || channels == 0) return std::nullopt;
            sound = Sound{.channels = channels, .rate = std::int32_t(le32(fmt + 4))};
        } else if (four(head) == "data") {
            if (!sound) return std::nullopt;
            // Whole frames only, of those the chunk holds as far as the bytes go.
            const std::size_t frame_bytes = 2 * std::size_t(sound->channels);
            const std::size_t data = size < left ? size : left;
            sound->items.resize(data / frame_bytes * std::size_t(sound->channels));
            const std::uint8_t* from = bytes.data() + at;
            for (std::size_t k = 0; k < sound->items.size(); ++k) sound->items[k] = std::int16_t(le16(from + 2 * k));
            return sound;
        }
        // Padded to an even length; a chunk that runs past the end leaves no "data" after it.
        if (left < std::uint64_t(size) + (size & 1)) return std::nullopt;
        at += std::size_t(size) + (size & 1);
    }
    return std::nullopt;
}

}  // namespace kestrunix
