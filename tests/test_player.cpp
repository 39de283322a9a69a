// Sample player: plays sound files that the tests write themselves with libsndfile into a
// temporary folder, one 128-frame block per refill, stereo mixed down by an arithmetic shift.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/player.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

// Writes a 16-bit WAV file at 44100 Hz. `items` holds interleaved samples, so a stereo list runs
// left, right, left, right and needs an even length. A failed ASSERT returns from this helper
// only: the calling test is marked failed but runs on.
void write_sound(const std::filesystem::path& p, int channels, const std::vector<short>& items) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // sf_write_short counts single samples, not frames, so the size of the list is right for mono
    // and stereo alike.
    ASSERT_EQ(sf_write_short(f, items.data(), sf_count_t(items.size())), sf_count_t(items.size()));
    sf_close(f);
}

// The next `n` samples of player p, each written into tape slot `slot`.
std::vector<float> play(Player* p, int n, int slot = 0) {
    // The steps run on the player's own engine, so a player of a second engine writes to that
    // engine's tape. No refill happens here: the caller decides when a new block is read.
    Engine& e = *p->engine;
    std::vector<float> out;
    for (int s = 0; s < n; ++s) {
        // Aimed afresh for each sample, so that one step that moved the cursor would not spoil the
        // samples after it.
        e.tape_cursor = &e.tape[slot];
        player_step(p);
        EXPECT_EQ(e.tape_cursor, &e.tape[slot]);             // the cursor stays where it was
        out.push_back(e.tape[slot]);
    }
    return out;
}

// Counts the open descriptors of this process through /proc. The directory iterator holds one
// itself while it counts, so only the difference between two calls means anything.
int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Members are destroyed in reverse order: the engine goes first and closes its players' files,
// then the temporary folder goes. `engine` refers into `owned` and so must be declared after it.
struct PlayerTest : ::testing::Test {
    velmor_test::TempDir dir;
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(5);
    Engine& engine = *owned;
    std::string path(const char* name) const { return (dir / name).string(); }
};

TEST_F(PlayerTest, MonoFileFillsBlocksInOrderThenPlaysSilence) {
    std::vector<short> frames(256);
    // 256 different values make a swapped, repeated or skipped sample show up. They fill exactly
    // two blocks, so the third refill finds the file at its end.
    for (int k = 0; k < 256; ++k) frames[k] = short(k * 257 - 32768);   // -32768 .. 32767
    write_sound(dir / "mono.wav", 1, frames);
    Player* p = &player_new(engine, {.path = path("mono.wav")});
    EXPECT_EQ(p->channels, 1);
    EXPECT_EQ(play(p, 4), std::vector<float>(4, 0.0f));  // nothing read before the first refill
    for (int block = 0; block < 3; ++block) {
        player_refill(engine);
        const std::vector<float> got = play(p, 128);
        for (int s = 0; s < 128; ++s) {
            const float want = block < 2 ? float(frames[block * 128 + s]) : 0.0f;
            EXPECT_EQ(got[s], want) << "block " << block << " sample " << s;
        }
    }
}

TEST_F(PlayerTest, StereoFramesPlayAsTheMeanRoundedDown) {
    struct Case { short left, right, want; };
    // The sum is shifted right by one, which rounds towards minus infinity: -3 + -4 = -7 gives -4,
    // where a division would give -3. The pair of 32767s sums to 65534, more than a short holds,
    // so the sum needs a wider type.
    constexpr Case cases[] = {
        {3, 4, 3}, {-3, -4, -4}, {-1, 0, -1}, {1, 2, 1}, {-5, 2, -2},
        {32767, 32767, 32767}, {-32768, -32768, -32768}, {32767, -32768, -1},
    };
    std::vector<short> items;
    for (const Case& c : cases) {
        items.push_back(c.left);
        items.push_back(c.right);
    }
    write_sound(dir / "stereo.wav", 2, items);
    Player* p = &player_new(engine, {.path = path("stereo.wav")});
    player_refill(engine);
    const std::vector<float> got = play(p, 128);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(got[k], float(cases[k].want)) << cases[k].left << ", " << cases[k].right;
    for (std::size_t k = std::size(cases); k < 128; ++k) EXPECT_EQ(got[k], 0.0f) << "past the end, " << k;
}

TEST_F(PlayerTest, MissingFilePlaysSilenceBesideAPlayerThatWorks) {
    write_sound(dir / "ramp.wav", 1, {10, 20, 30});
    Player* missing = &player_new(engine, {.path = path("no such file.wav")});
    Player* good = &player_new(engine, {.path = path("ramp.wav")});
    // A file that can't be opened still yields a unit: it holds no file, but is counted and keeps
    // its index, so the working player is number 1.
    EXPECT_FALSE(missing->file);
    EXPECT_EQ(kind<Player>(engine).count, 2);
    EXPECT_EQ(&unit_get<Player>(engine, 1), good);
    for (int block = 0; block < 2; ++block) {
        player_refill(engine);
        EXPECT_EQ(play(missing, 128, 0), std::vector<float>(128, 0.0f));
        const std::vector<float> got = play(good, 3, 1);
        EXPECT_EQ(got, block == 0 ? (std::vector<float>{10, 20, 30}) : std::vector<float>(3, 0.0f));
    }
}

TEST_F(PlayerTest, StepsBeyondOneBlockPlaySilenceUntilTheNextRefill) {
    // Two blocks of frames, so the silence after sample 128 comes from the used-up block and not
    // from the end of the file.
    std::vector<short> frames(256, 1234);
    write_sound(dir / "long.wav", 1, frames);
    Player* p = &player_new(engine, {.path = path("long.wav")});
    player_refill(engine);
    EXPECT_EQ(play(p, 128), std::vector<float>(128, 1234.0f));
    EXPECT_EQ(play(p, 5), std::vector<float>(5, 0.0f));
    player_refill(engine);
    EXPECT_EQ(play(p, 2), std::vector<float>(2, 1234.0f));
}

// A refill reads the files of its own engine's players only.
TEST_F(PlayerTest, RefillReadsOnlyItsOwnEnginesPlayers) {
    write_sound(dir / "a.wav", 1, {10, 20});
    write_sound(dir / "b.wav", 1, {30, 40});
    const auto other = std::make_unique<Engine>(5);
    Player* mine = &player_new(engine, {.path = path("a.wav")});
    Player* theirs = &player_new(*other, {.path = path("b.wav")});
    EXPECT_EQ(kind<Player>(engine).count, 1);
    EXPECT_EQ(kind<Player>(*other).count, 1);
    player_refill(engine);
    EXPECT_EQ(play(mine, 2), (std::vector<float>{10, 20}));
    // Zeros here, then 30 and 40 after the other engine's own refill, show that the first refill
    // neither filled this player's block nor moved its file on.
    EXPECT_EQ(play(theirs, 2), (std::vector<float>{0, 0}));
    player_refill(*other);
    EXPECT_EQ(play(theirs, 2), (std::vector<float>{30, 40}));
}

TEST_F(PlayerTest, TeardownAndTheEnginesEndCloseEveryFile) {
    write_sound(dir / "a.wav", 1, {1, 2});
    write_sound(dir / "b.wav", 2, {1, 2});
    const int before = open_descriptors();
    player_new(engine, {.path = path("a.wav")});
    player_new(engine, {.path = path("b.wav")});
    player_new(engine, {.path = path("missing.wav")});
    // Three players but two descriptors, as the missing file opens none.
    EXPECT_EQ(open_descriptors(), before + 2);
    free_all_units(engine);
    EXPECT_EQ(open_descriptors(), before);
    // Teardown leaves the count at -1, not at 0.
    EXPECT_EQ(kind<Player>(engine).count, -1);

    // The engine builds again after its teardown, and its refill finds only the new player.
    Player* again = &player_new(engine, {.path = path("a.wav")});
    EXPECT_EQ(open_descriptors(), before + 1);
    player_refill(engine);
    EXPECT_EQ(play(again, 2), (std::vector<float>{1, 2}));

    {
        // No free_all_units here: leaving the scope destroys the engine, and that alone must close
        // b.wav while the first engine's a.wav stays open.
        const auto other = std::make_unique<Engine>(5);
        player_new(*other, {.path = path("b.wav")});
        EXPECT_EQ(open_descriptors(), before + 2);
    }
    EXPECT_EQ(open_descriptors(), before + 1) << "an engine destroyed closes its players' files";
}

}  // namespace
