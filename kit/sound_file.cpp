// Sound files for the sample player, read whole: the file's bytes with one read (more only where
// the system hands over less than was asked), then the sound decoded from memory by libsndfile's
// virtual I/O in the native build, by the kit's own WAV reader in WebAssembly, which has no
// libsndfile. Sizes in bytes.
#include "sound_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#if defined(__EMSCRIPTEN__)
#include "wav_reader.hpp"
#else
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#endif

namespace kestrunix {

namespace {

constexpr const char* unreadable = "could not be opened as a sound file";

// "256 MiB" for a whole number of MiB, otherwise the bytes.
std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t(1) << 20;
    return bytes % mib == 0 ? std::to_string(bytes / mib) + " MiB" : std::to_string(bytes) + " bytes";
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

#if !defined(__EMSCRIPTEN__)

// The file's bytes as libsndfile's virtual I/O sees them: a read position that never leaves them.
struct Memory {
    std::span<const std::uint8_t> bytes;
    sf_count_t at = 0;
};

sf_count_t memory_length(void* m) { return sf_count_t(static_cast<Memory*>(m)->bytes.size()); }

sf_count_t memory_seek(sf_count_t offset, int whence, void* m) {
    auto* mem = static_cast<Memory*>(m);
    const sf_count_t size = sf_count_t(mem->bytes.size());
    const sf_count_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? mem->at : size;
    mem->at = std::clamp<sf_count_t>(from + offset, 0, size);
    return mem->at;
}

sf_count_t memory_read(void* out, sf_count_t count, void* m) {
    auto* mem = static_cast<Memory*>(m);
    const sf_count_t n = std::clamp<sf_count_t>(count, 0, sf_count_t(mem->bytes.size()) - mem->at);
    if (n > 0) std::memcpy(out, mem->bytes.data() + mem->at, std::size_t(n));
    mem->at += n;
    return n;
}

sf_count_t memory_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t memory_tell(void* m) { return static_cast<Memory*>(m)->at; }

struct SndfileCloser {
    SNDFILE* file;
    ~SndfileCloser() { sf_close(file); }
};

#endif

}  // namespace

SoundLoad sound_file_load(const char* path, std::uint64_t max_bytes) {
    // Looked at before it is opened: opening a named pipe would wait for its writer, and a device
    // may never end. The open does not wait either, should the name change in between, and what
    // was opened is looked at again.
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::string(unreadable);
    const Descriptor d{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (d.fd < 0 || fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::string(unreadable);
    const auto size = std::uint64_t(st.st_size);
    if (size > max_bytes)
        return "is " + std::to_string(size) + " bytes; the sample player reads files of at most " + size_text(max_bytes);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(d.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(unreadable);
        if (n == 0) break;                 // cut short since it was looked at: what is there
        got += std::size_t(n);
    }
    bytes.resize(got);
    return sound_decode(bytes, max_bytes);
}

#if defined(__EMSCRIPTEN__)

// 16-bit PCM WAV only; its items take fewer bytes than the file, so the bound on the file holds
// for the sound.
SoundLoad sound_decode(std::span<const std::uint8_t> bytes, std::uint64_t) {
    if (auto sound = wav_decode(bytes)) return std::move(*sound);
    return std::string(unreadable);
}

#else

SoundLoad sound_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes) {
    Memory mem{bytes};
    SF_VIRTUAL_IO io{memory_length, memory_seek, memory_read, memory_write, memory_tell};
    SF_INFO info{};
    info.format = 0;                       // reading: the format comes from the bytes
    SNDFILE* file = sf_open_virtual(&io, SFM_READ, &info, &mem);
    if (!file) return std::string(unreadable);
    const SndfileCloser closer{file};
    if (info.channels < 1) return std::string(unreadable);
    const auto channels = std::size_t(info.channels);
    const std::uint64_t max_items = max_bytes / sizeof(std::int16_t);
    Sound sound{.channels = info.channels, .rate = info.samplerate};
    // Read in pieces of about 64 Ki items, into room for the frames that the header promises
    // where that is within the bound: a header may promise more than the bytes hold.
    const std::size_t piece_frames = std::max<std::size_t>(1, (std::size_t(1) << 16) / channels);
    if (info.frames > 0 && std::uint64_t(info.frames) <= max_items / channels)
        sound.items.reserve(std::size_t(info.frames) * channels + piece_frames * channels);
    for (;;) {
        const std::size_t have = sound.items.size();
        sound.items.resize(have + piece_frames * channels);
        static_assert(sizeof(short) == sizeof(std::int16_t));
        const sf_count_t n = sf_readf_short(file, reinterpret_cast<short*>(sound.items.data() + have), sf_count_t(piece_frames));
        sound.items.resize(have + std::size_t(std::max<sf_count_t>(n, 0)) * channels);
        if (sound.items.size() > max_items)
            return "decodes to more than " + size_text(max_bytes) +
                   " of 16-bit samples; the sample player holds sounds of at most " + size_text(max_bytes);
        if (n < sf_count_t(piece_frames)) break;
    }
    return sound;
}

#endif

}  // namespace kestrunix
