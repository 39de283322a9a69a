// Sound files for the sample player: libsndfile in the native build; in WebAssembly, which has no
// libsndfile, the kit's own WAV reader, which reads 16-bit PCM WAV files item for item as
// libsndfile does and opens nothing else.
#include "sound_file.hpp"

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
};

SoundFile sound_file_open(const char* path, std::int32_t& channels) {
    SF_INFO info{};
    info.format = 0;                       // reading: the format comes from the file
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (!file) return nullptr;
    channels = info.channels;
    return SoundFile(new SoundFileHandle{file});
}

std::int64_t sound_file_read(SoundFileHandle* f, std::int16_t* items, std::int64_t count) {
    static_assert(sizeof(short) == sizeof(std::int16_t));
    return sf_read_short(f->file, reinterpret_cast<short*>(items), sf_count_t{count});
}

void SoundFileCloser::operator()(SoundFileHandle* f) const {
    sf_close(f->file);
    delete f;
}

#endif

}  // namespace kestrunix
