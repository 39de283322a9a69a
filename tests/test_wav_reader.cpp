// The WAV reader of the builds without libsndfile, read side by side with libsndfile: the same items
// and counts for every read pattern of the sample player, on files libsndfile writes and on
// hand-made files with extra chunks, odd padding and a cut-off end; other formats are not opened.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/wav_reader.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

std::vector<short> ramp(int n) {
    std::vector<short> items;
    for (int k = 0; k < n; ++k) items.push_back(short(k * 997 - 30000));
    return items;
}

void write_with_sndfile(const std::filesystem::path& p, int format, int channels, const std::vector<short>& items) {
    SF_INFO info{};
    info.samplerate = 44100;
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

// Reads the file as the sample player does (one item per frame for mono, two otherwise), well past
// its end, through both readers; every read must give the same count and items.
void expect_same_reads(const std::filesystem::path& p, int reads) {
    SF_INFO info{};
    SNDFILE* ref = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_NE(ref, nullptr) << sf_strerror(nullptr);
    const auto own = wav_reader_open(p.c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->channels, info.channels);
    const int per_read = info.channels == 1 ? 1 : 2;
    for (int k = 0; k < reads; ++k) {
        short want[2] = {0, 0};
        std::int16_t got[2] = {0, 0};
        const sf_count_t n_want = sf_read_short(ref, want, per_read);
        const std::int64_t n_got = wav_reader_read(*own, got, per_read);
        ASSERT_EQ(n_got, n_want) << "read " << k;
        EXPECT_EQ(got[0], want[0]) << "read " << k;
        EXPECT_EQ(got[1], want[1]) << "read " << k;
    }
    sf_close(ref);
}

struct Written { const char* name; int format; int channels; int items; };
constexpr Written written[] = {
    {"mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 300},
    {"stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 600},
    {"three channels", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 300},
    {"extensible stereo", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 400},
};

TEST(WavReader, ReadsWhatLibsndfileReadsFromItsOwnFiles) {
    velmor_test::TempDir dir;
    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        const auto p = dir / "w.wav";
        write_with_sndfile(p, w.format, w.channels, ramp(w.items));
        expect_same_reads(p, w.items + 20);
    }
}

struct HandMade { const char* name; int channels; int items; std::uint32_t data_size; };
constexpr HandMade hand_made_cases[] = {
    {"mono behind a padded chunk", 1, 200, 400},
    {"stereo behind a padded chunk", 2, 200, 400},
    {"data size beyond the end, cut in a frame", 2, 201, 4000},
    {"data size beyond the end, mono", 1, 33, 1000},
};

TEST(WavReader, ReadsWhatLibsndfileReadsFromHandMadeFiles) {
    velmor_test::TempDir dir;
    for (const HandMade& h : hand_made_cases) {
        SCOPED_TRACE(h.name);
        const auto p = dir / "h.wav";
        velmor_test::write_file(p, hand_made(h.channels, ramp(h.items), h.data_size));
        expect_same_reads(p, h.items + 20);
    }
}

TEST(WavReader, OpensNothingButSixteenBitIntegerWav) {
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
    for (const char* name : {"24.wav", "float.wav", "aiff.aiff", "empty.wav", "data before fmt.wav", "missing.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(wav_reader_open((dir / name).c_str()), nullptr);
    }
}

}  // namespace
