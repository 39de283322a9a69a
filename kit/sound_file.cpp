// Sound files for the sample player: libsndfile in the native build; in WebAssembly, which has no
// libsndfile, the kit's own WAV reader, which reads 16-bit PCM WAV files item for item as
// libsndfile does and opens nothing else.
#include "sound_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__EMSCRIPTEN__)
#include "wav_reader.hpp"
#else
#include <sndfile.h>
#endif

namespace kestrunix {

#if defined(__EMSCRIPTEN__)

struct SoundFileHandle {
    std::unique_ptr<WavReader> reader;
};

SoundFile sound_file_open(const char* path, std::int32_t& channels) {
    // Only a plain file: a pipe would wait for its writer, a device may never end.
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    auto reader = wav_reader_open(path);
    if (!reader) return nullptr;
    channels = reader->channels;
    return SoundFile(new SoundFileHandle{std::move(reader)});
}

std::int64_t sound_file_read(SoundFileHandle* f, std::int16_t* items, std::int64_t count) {
    return wav_reader_read(*f->reader, items, count);
}

void SoundFileCloser::operator()(SoundFileHandle* f) const { delete f; }

#else

struct SoundFileHandle {
    SNDFILE* file;
    int fd;
};

SoundFile sound_file_open(const char* path, std::int32_t& channels) {
    // Opened without waiting and kept only if it is a plain file: a named pipe would hold the
    // caller until some program writes into it, a device may never end.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    SF_INFO info{};
    info.format = 0;                       // reading: the format comes from the file
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) {
        close(fd);
        return nullptr;
    }
    channels = info.channels;
    return SoundFile(new SoundFileHandle{file, fd});
}

std::int64_t sound_file_read(SoundFileHandle* f, std::int16_t* items, std::int64_t count) {
    static_assert(sizeof(short) == sizeof(std::int16_t));
    return sf_read_short(f->file, reinterpret_cast<short*>(items), sf_count_t{count});
}

void SoundFileCloser::operator()(SoundFileHandle* f) const {
    sf_close(f->file);
    close(f->fd);
    delete f;
}

#endif

}  // namespace kestrunix
