// The WAV reader of the builds without libsndfile, and the native build's decoding from memory,
// side by side with libsndfile reading the same file from disk: the same channels, rate and items,
// on files libsndfile writes and on hand-made files with extra chunks, odd padding and a cut-off
// end; the WAV reader reads no other format.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "kit/sound_file.hpp"
#include "kit/wav_reader.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

std::vector<short> ramp(int n) {
    std::vector<short> items;
    for (int k = 0; k < n; ++k) items.push_back(short(k * 997 - 30000));
    return items;
}

void write_with_sndfile(const std::filesystem::path& p, int format, int channels, const std::vector<short>& items,
                        int rate = 44100) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_short(f, items.data(), sf_count_t(items.size())), sf_count_t(items.size()));
    sf_close(f);
}

void put(std::string& b, const char* four) { b.append(four, 4); }
void put16(std::string& b, std::uint16_t v) { b += char(v & 0xFF); b += char(v >> 8); }
void put32(std::string& b, std::uint32_t v) { put16(b, std::uint16_t(v)); put16(b, std::uint16_t(v >> 16)); }

// A RIFF/WAVE file by hand: a LIST chunk of odd length (padded) first, an 18-byte "fmt ", then a
// data chunk whose size may promise more than the file holds.
std::string hand_made(int channels, const std::vector<short>& items, std::uint32_t data_size) {
    std::string b;
    put(b, "RIFF");
    put32(b, 0);
    put(b, "WAVE");
    put(b, "LIST");
    put32(b, 5);
    b += std::string("INFOx", 5);
    b += '\0';
    put(b, "fmt ");
    put32(b, 18);
    put16(b, 1);
    put16(b, std::uint16_t(channels));
    put32(b, 44100);
    put32(b, 44100u * 2u * std::uint32_t(channels));
    put16(b, std::uint16_t(2 * channels));
    put16(b, 16);
    put16(b, 0);
    put(b, "data");
    put32(b, data_size);
    for (short s : items) put16(b, std::uint16_t(s));
    return b;
}

// libsndfile's reading of the file from disk, all of it, against the WAV reader's and the native
// decoding's of its bytes in memory.
void expect_same_sound(const std::filesystem::path& p) {
    SF_INFO info{};
    SNDFILE* ref = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_NE(ref, nullptr) << sf_strerror(nullptr);
    std::vector<std::int16_t> want(std::size_t(info.frames + 64) * std::size_t(info.channels));
    const sf_count_t frames = sf_readf_short(ref, reinterpret_cast<short*>(want.data()), info.frames + 64);
    sf_close(ref);
    want.resize(std::size_t(frames) * std::size_t(info.channels));
    ASSERT_FALSE(want.empty());

    const std::vector<std::uint8_t> bytes = velmor_test::read_bytes(p);
    const std::optional<Sound> own = wav_decode(bytes);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->channels, info.channels);
    EXPECT_EQ(own->rate, info.samplerate);
    EXPECT_EQ(own->items, want);

    const SoundLoad native = sound_decode(bytes);
    const Sound* s = std::get_if<Sound>(&native);
    ASSERT_NE(s, nullptr) << std::get<std::string>(native);
    EXPECT_EQ(s->channels, info.channels);
    EXPECT_EQ(s->rate, info.samplerate);
    EXPECT_EQ(s->items, want);
}

struct Written { const char* name; int format; int channels; int items; int rate; };
constexpr Written written[] = {
    {"mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 300, 44100},
    {"stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 600, 44100},
    {"three channels", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 300, 44100},
    {"extensible stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 400, 44100},
    {"mono at 22050 Hz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 300, 22050},
    {"stereo at 96000 Hz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 300, 96000},
};

TEST(WavReader, DecodesWhatLibsndfileReadsFromItsOwnFiles) {
    velmor_test::TempDir dir;
    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        const auto p = dir / "w.wav";
        write_with_sndfile(p, w.format, w.channels, ramp(w.items), w.rate);
        expect_same_sound(p);
    }
}

struct HandMade { const char* name; int channels; int items; std::uint32_t data_size; };
constexpr HandMade hand_made_cases[] = {
    {"mono behind a padded chunk", 1, 200, 400},
    {"stereo behind a padded chunk", 2, 200, 400},
    {"data size beyond the end, cut in a frame", 2, 201, 4000},
    {"data size beyond the end, mono", 1, 33, 1000},
};

TEST(WavReader, DecodesWhatLibsndfileReadsFromHandMadeFiles) {
    velmor_test::TempDir dir;
    for (const HandMade& h : hand_made_cases) {
        SCOPED_TRACE(h.name);
        const auto p = dir / "h.wav";
        velmor_test::write_file(p, hand_made(h.channels, ramp(h.items), h.data_size));
        expect_same_sound(p);
    }
}

TEST(WavReader, DecodesNothingButSixteenBitIntegerWav) {
    velmor_test::TempDir dir;
    write_with_sndfile(dir / "24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, ramp(10));
    write_with_sndfile(dir / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, ramp(10));
    write_with_sndfile(dir / "aiff.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, ramp(10));
    velmor_test::write_file(dir / "empty.wav", "");
    std::string no_fmt;
    put(no_fmt, "RIFF");
    put32(no_fmt, 12);
    put(no_fmt, "WAVE");
    put(no_fmt, "data");
    put32(no_fmt, 0);
    velmor_test::write_file(dir / "data before fmt.wav", no_fmt);
    // 40 bytes: the header, the padded LIST chunk and 6 of the 18 bytes its "fmt " chunk promises.
    velmor_test::write_file(dir / "cut in fmt.wav", hand_made(1, ramp(10), 20).substr(0, 40));
    for (const char* name :
         {"24.wav", "float.wav", "aiff.aiff", "empty.wav", "data before fmt.wav", "cut in fmt.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(wav_decode(velmor_test::read_bytes(dir / name)).has_value());
    }
}

}  // namespace
