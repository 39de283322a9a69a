// The C interface of libvelmor as a program on it sees it: its frames against the velmor
// program's WAV files, resampled lengths and levels, render calls that allocate nothing (counted
// by this program's own operator new and malloc), instances side by side and on threads, changes,
// restarts and refusals.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

#include "capi/velmor.h"
#include "piece/pieces.hpp"
#include "tests/support.hpp"

#include "tests/capi/allocations.hpp"

namespace {

using namespace velmor_test;

// One stretch of stereo sound, a float vector per channel. Both vectors must be kept the same
// length: size() looks at the left one alone, and first_difference indexes the right one by it.
struct Frames {
    std::vector<float> left, right;
    std::size_t size() const { return left.size(); }
};

// Makes a Piece close its instance when it goes out of scope. A unique_ptr skips its deleter when
// it holds null, so a refused open ends in no velmor_close call.
struct Closer {
    void operator()(velmor_piece* p) const { velmor_close(p); }
};
using Piece = std::unique_ptr<velmor_piece, Closer>;

// Opens a piece or records a test failure with the library's reason. It returns a value, so it
// cannot use ASSERT: after a refusal the caller gets an empty Piece and has to test it where going
// on makes no sense.
Piece open_piece(const char* piece, const std::string& text, std::uint32_t seed, double rate = 44100.0) {
    char error[512] = "";
    Piece p(velmor_open(piece, text.c_str(), seed, rate, error, sizeof error));
    EXPECT_TRUE(p) << piece << " at " << rate << " Hz: " << error;
    return p;
}

// The sine-cluster piece's shipped file with another duration.
std::string clusters_text(const std::string& seconds) {
    std::string text = velmor_template("clusters");
    // The line breaks on both sides pin the match to the entry itself, so the indented notes on
    // duration further down the template stay as they are. If the template ships another value,
    // the search gives npos, the check below fails and replace throws out_of_range.
    const std::string shipped = "\nduration=64\n";
    const std::size_t at = text.find(shipped);
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, shipped.size(), "\nduration=" + seconds + "\n");
}

// Renders `p` in calls of the sizes of `pattern` in turn, at most `limit` frames, or to the end
// of the piece: every call before the end gives all it was asked for, and once the piece is over
// a further call gives none.
Frames render(velmor_piece* p, std::vector<std::uint32_t> pattern, std::size_t limit = SIZE_MAX) {
    Frames f;
    std::vector<float> left(VELMOR_MAX_FRAMES), right(VELMOR_MAX_FRAMES);
    // The last request is cut to what the limit leaves: with calls of 1000 and a limit of 132300,
    // the 133rd call asks for 300. The pattern must not be empty, and its sizes must lie from 1 to
    // VELMOR_MAX_FRAMES, the length of the two buffers.
    for (std::size_t k = 0; f.size() < limit; ++k) {
        const std::uint32_t ask = std::uint32_t(std::min<std::size_t>(pattern[k % pattern.size()], limit - f.size()));
        const long got = velmor_render(p, left.data(), right.data(), ask);
        // This check has to come before the inserts, which read `got` frames from buffers that
        // hold no more than VELMOR_MAX_FRAMES. A negative result is the library's error, whose
        // text goes into the failure.
        if (got < 0 || got > long(ask)) {
            ADD_FAILURE() << "velmor_render gave " << got << " for " << ask << ": " << velmor_error(p);
            break;
        }
        f.left.insert(f.left.end(), left.begin(), left.begin() + got);
        f.right.insert(f.right.end(), right.begin(), right.begin() + got);
        // A short count is how the end shows. A piece whose length is a whole multiple of the call
        // size ends with a call that gives 0, which is also short, so both cases stop here.
        if (got < long(ask)) {
            EXPECT_EQ(velmor_render(p, left.data(), right.data(), ask), 0) << "a call after the end";
            break;
        }
    }
    return f;
}

Frames render_all(velmor_piece* p) { return render(p, {4096}); }

// The first frame at which the two differ (in length or in a sample), or -1.
std::ptrdiff_t first_difference(const Frames& a, const Frames& b) {
    // Samples are compared for exact equality, with no tolerance. If one side is merely longer,
    // the answer is the length of the shorter: 100 frames against the same 100 and 20 more give
    // 100.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a.left[i] != b.left[i] || a.right[i] != b.right[i]) return std::ptrdiff_t(i);
    return a.size() == b.size() ? -1 : std::ptrdiff_t(n);
}

// Root mean square of one channel, summed in double so that long runs of small squares are not
// lost to float rounding. An empty channel gives 0 instead of dividing by zero.
double rms(const std::vector<float>& v) {
    double energy = 0.0;
    for (float x : v) energy += double(x) * double(x);
    return v.empty() ? 0.0 : std::sqrt(energy / double(v.size()));
}

// The reader's refusal of `text` as velmor_error gives it: without the line breaks around it.
std::string refusal_of(const char* piece, const std::string& text) {
    // The piece name must be a known one, since the result of find_piece is used unchecked. The
    // load result holds either the parsed settings or a string, and the string is the refusal.
    velmor::LoadResult r = velmor::find_piece(piece)->load(std::string_view(text));
    const std::string* message = std::get_if<std::string>(&r);
    if (!message) {
        ADD_FAILURE() << "the reader takes " << text;
        return {};
    }
    // For "\nbad\n" begin is 1 and end is 3, so the substring takes 3 characters, "bad". Line
    // breaks inside a longer message stay.
    const std::size_t begin = message->find_first_not_of('\n'), end = message->find_last_not_of('\n');
    return message->substr(begin, end + 1 - begin);
}

// What it takes to open a piece the same way twice: its name, its parameter text and its seed. The
// text is owned here, so its c_str() lasts as long as the case.
struct Case {
    const char* piece;
    std::string text;
    std::uint32_t seed;
};

// Built at the first call, which comes from inside a running test, so that the check in
// clusters_text has a test to report to. Later calls share the same list.
const std::vector<Case>& short_pieces() {
    static const std::vector<Case> cases = {
        {"clusters", clusters_text("20"), 11},
        {"strings", "duration = 20\nsection = 10\n", 5},
        // A run until the piece ends, which this one does after its first block.
        {"clusters", clusters_text("-0.004"), 3},
    };
    return cases;
}

// Call sizes: one frame at a time, a block's half, a hundredth of a second, large calls, and
// sizes that change from call to call.
const std::vector<std::vector<std::uint32_t>> call_sizes = {
    {1}, {64}, {441}, {1024}, {4096}, {1, 4096, 7, 8192, 333, 128, 2, 127, 129},
};

// Holds the library to the program bit by bit. The program's 16-bit samples turn into floats
// without rounding, because a 16-bit value fits a float and 32768 is a power of two: 16384 becomes
// 0.5 and -32768 becomes -1. That is why exact comparison works here.
TEST(CapiFrames, AreTheProgramsFramesOver32768InCallsOfAnySize) {
    for (const Case& c : short_pieces()) {
        const std::vector<std::int16_t> samples = program_samples(c.piece, c.text, c.seed);
        ASSERT_FALSE(samples.empty());
        Frames want;
        // The samples alternate left and right, so one frame is two entries and the index moves by
        // two.
        for (std::size_t i = 0; i < samples.size(); i += 2) {
            want.left.push_back(float(samples[i]) / 32768.0f);
            want.right.push_back(float(samples[i + 1]) / 32768.0f);
        }
        for (const std::vector<std::uint32_t>& sizes : call_sizes) {
            // A new instance for each set of call sizes, since rendering uses the piece up.
            Piece p = open_piece(c.piece, c.text, c.seed);
            ASSERT_TRUE(p);
            const Frames got = render(p.get(), sizes);
            EXPECT_EQ(got.size(), want.size()) << c.piece << " seed " << c.seed << ", calls of " << sizes[0];
            EXPECT_EQ(first_difference(got, want), -1) << c.piece << " seed " << c.seed << ", calls of " << sizes[0];
        }
    }
}

// A block is 128 frames, so there are 44100 / 128 = 344.53125 blocks in a second, and a duration
// is cut to whole blocks. The strings' 600 s would be 206718.75 blocks and become 206718, a little
// under 600 s; the clusters' 64 s are exactly 22050 blocks.
TEST(CapiFrames, LengthIsTheRunsBlocksInSeconds) {
    const struct {
        const char* piece;
        const char* text;                  // nullptr: the shipped values
        double seconds;
    } cases[] = {
        {"clusters", nullptr, 22050 / 344.53125},
        {"strings", nullptr, 206718 / 344.53125},
        {"strings", "duration = 20\n", 6890 / 344.53125},
        {"clusters", "basefreq=1 offsetratio=0 duration=-1 variability=0 sinesperblock=1 sineblocks=1 sinelen=1 "
                     "phasespread=0 voltilt=1",
         0.0},
    };
    for (const auto& c : cases) {
        // Opened directly and not through open_piece, whose std::string parameter cannot be made
        // from the null text that stands for the shipped values. The error buffer may be left out
        // too, as null with size 0.
        Piece p(velmor_open(c.piece, c.text, 1, 44100.0, nullptr, 0));
        ASSERT_TRUE(p) << c.piece;
        EXPECT_EQ(velmor_length(p.get()), c.seconds) << c.piece << " " << (c.text ? c.text : "shipped");
    }
    // A piece that runs until it ends by itself has no length to give beforehand, and a negative
    // number says so. That keeps it apart from the 0.0 above, which is a real length.
    Piece until_ended = open_piece("clusters", clusters_text("-0.004"), 1);
    EXPECT_LT(velmor_length(until_ended.get()), 0.0);
}

TEST(CapiFrames, NoParametersPlayTheTemplate) {
    for (const char* piece : {"clusters", "strings"}) {
        Piece shipped(velmor_open(piece, nullptr, 4, 44100.0, nullptr, 0));
        Piece from_template = open_piece(piece, velmor_template(piece), 4);
        ASSERT_TRUE(shipped && from_template) << piece;
        EXPECT_STREQ(velmor_params(shipped.get()), velmor_template(piece));
        // Two seconds at 44100 Hz. The comparison stops there, which spares rendering the strings'
        // full ten minutes twice.
        const std::size_t two_seconds = 88200;
        EXPECT_EQ(first_difference(render(shipped.get(), {4096}, two_seconds),
                                   render(from_template.get(), {4096}, two_seconds)),
                  -1)
            << piece;
    }
}

TEST(CapiResampling, GivesTheLengthAtTheRateAndKeepsTheLevel) {
    Piece native = open_piece("clusters", clusters_text("5"), 8);
    const Frames at_44100 = render_all(native.get());
    // 5 s are 1722.66 blocks, cut to 1722, so the native run has 220416 frames. The lengths
    // expected at the other rates are worked out from this count and not from the 5 s asked for.
    ASSERT_EQ(at_44100.size(), 1722u * 128);
    // The clusters start at 220 x (1 + c x 0.25) Hz, so the highest of the five, c = 4, starts at
    // 440 Hz, against a Nyquist frequency of 4000 Hz at the lowest rate here.
    for (double rate : {8000.0, 22050.0, 44100.5, 48000.0, 96000.0, 384000.0}) {
        Piece p = open_piece("clusters", clusters_text("5"), 8, rate);
        ASSERT_TRUE(p);
        const Frames got = render_all(p.get());
        // The length is rounded to the nearest frame: at 48000 Hz, 220416 x 48000 / 44100 =
        // 239908.57 gives 239909, and at 8000 Hz 39984.76 gives 39985.
        EXPECT_EQ(got.size(), std::size_t(std::floor(double(at_44100.size()) * rate / 44100.0 + 0.5))) << rate;
        // The piece's sines lie far below every rate's Nyquist frequency: resampled, they keep their level.
        EXPECT_NEAR(rms(got.left), rms(at_44100.left), 0.001 * rms(at_44100.left)) << rate;
        EXPECT_NEAR(rms(got.right), rms(at_44100.right), 0.001 * rms(at_44100.right)) << rate;
    }
    Piece strings_native = open_piece("strings", "duration = 5\n", 8);
    Piece strings_48000 = open_piece("strings", "duration = 5\n", 8, 48000.0);
    const Frames s44 = render_all(strings_native.get()), s48 = render_all(strings_48000.get());
    EXPECT_EQ(s48.size(), std::size_t(std::floor(double(s44.size()) * 48000.0 / 44100.0 + 0.5)));
    // The strings piece is compared at one higher rate and with a wider margin, 0.5 per cent where
    // the clusters get 0.1.
    EXPECT_NEAR(rms(s48.left), rms(s44.left), 0.005 * rms(s44.left));
    EXPECT_NEAR(rms(s48.right), rms(s44.right), 0.005 * rms(s44.right));
}

// At 48000 Hz the frames pass through the resampler, so what it holds over between calls must not
// depend on where the calls fall. One piece is read a frame at a time, the other in sizes that
// change between 1 and 8192.
TEST(CapiResampling, FramesDoNotDependOnTheCallSizes) {
    for (const Case& c : short_pieces()) {
        Piece one = open_piece(c.piece, c.text, c.seed, 48000.0);
        Piece changing = open_piece(c.piece, c.text, c.seed, 48000.0);
        ASSERT_TRUE(one && changing);
        const Frames a = render(one.get(), call_sizes.front()), b = render(changing.get(), call_sizes.back());
        // Two empty runs would count as equal, so the comparison needs this check to mean
        // anything.
        EXPECT_GT(a.size(), 0u);
        EXPECT_EQ(first_difference(a, b), -1) << c.piece;
    }
}

// Allocations during the render calls only, to the end of the piece and after it.
long render_allocations(velmor_piece* p, std::vector<std::uint32_t> sizes) {
    // The buffers are made before counting starts, so their own allocations stay out of the sum.
    std::vector<float> left(VELMOR_MAX_FRAMES), right(VELMOR_MAX_FRAMES);
    long allocations = 0;
    // Runs until three calls have come back short: the one that meets the end and two more past
    // it, so that calls on a finished piece are counted as well.
    for (std::size_t k = 0, after_end = 0; after_end < 3; ++k) {
        const std::uint32_t ask = sizes[k % sizes.size()];
        counted = 0;
        // Counting is on around the render call alone; the failure message below allocates and
        // must not be counted. The switch is thread-local, so allocations on other threads would
        // not show in the sum.
        counting = true;
        const long got = velmor_render(p, left.data(), right.data(), ask);
        counting = false;
        allocations += counted;
        if (got < 0) {
            ADD_FAILURE() << velmor_error(p);
            break;
        }
        if (got < long(ask)) ++after_end;
    }
    return allocations;
}

TEST(CapiAllocations, NoneInRenderCalls) {
    // The counter itself first: it sees what a call allocates, through new and through malloc.
    counted = 0;
    // With malloc counted the sum is 3: operator new counts once and the malloc it calls counts
    // again, then the plain malloc adds one. Under a sanitizer malloc is not replaced and only the
    // new counts, giving 1. Freeing is not counted. Without this check a counter that saw nothing
    // would let the zeros below pass.
    counting = true;
    delete new int(1);
    std::free(std::malloc(16));
    counting = false;
    EXPECT_EQ(counted, COUNTS_MALLOC ? 3 : 1);
    // libsoxr sets its buffers up longest at the lowest rates.
    for (double rate : {44100.0, 8000.0, 8001.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.5, 48000.0, 88200.0,
                        96000.0, 192000.0, 352800.0, 384000.0}) {
        for (const Case& c : {Case{"clusters", clusters_text("4"), 2}, Case{"strings", "duration = 4\n", 2}}) {
            Piece p = open_piece(c.piece, c.text, c.seed, rate);
            ASSERT_TRUE(p);
            EXPECT_EQ(render_allocations(p.get(), call_sizes.back()), 0) << c.piece << " at " << rate << " Hz";
        }
    }
    // After a change heard in play, and after a restart, the render calls allocate nothing either.
    Piece p = open_piece("strings", "duration = 4\n", 2, 48000.0);
    // One second at 48000 Hz, so that the change meets a piece in the middle of its four seconds.
    // The set and the reset themselves are outside the counted stretch and are free to allocate.
    render(p.get(), {4096}, 48000);
    ASSERT_EQ(velmor_set(p.get(), "echo", "0.1"), 0) << velmor_error(p.get());
    EXPECT_EQ(render_allocations(p.get(), {1024}), 0) << "after a change in play";
    ASSERT_EQ(velmor_reset(p.get(), 3), 0);
    EXPECT_EQ(render_allocations(p.get(), {1024}), 0) << "after a reset";
}

// The instances must share no state that playing changes. Each case is first rendered alone as the
// reference, then all three take turns, two of them the same piece with different seeds.
TEST(CapiInstances, InterleavedEachGiveTheirOwnFrames) {
    const std::vector<Case> cases = {{"clusters", clusters_text("3"), 1}, {"strings", "duration = 3\n", 2},
                                     {"clusters", clusters_text("3"), 2}};
    std::vector<Frames> alone;
    // The temporary Piece lives until the end of the whole expression, so it stays open during
    // render_all and is closed before the next one opens.
    for (const Case& c : cases) alone.push_back(render_all(open_piece(c.piece, c.text, c.seed).get()));
    std::vector<Piece> side_by_side;
    for (const Case& c : cases) side_by_side.push_back(open_piece(c.piece, c.text, c.seed));
    std::vector<Frames> got(cases.size());
    std::vector<float> left(VELMOR_MAX_FRAMES), right(VELMOR_MAX_FRAMES);
    const std::uint32_t sizes[] = {441, 1000, 37};
    // Goes round until a full round gives no frame. The unequal sizes make the pieces end at
    // different times: 3 s of clusters are 132224 frames, which take 300 calls of 441 but 3574
    // calls of 37. A finished piece goes on being called and has to keep giving 0.
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const long n = velmor_render(side_by_side[i].get(), left.data(), right.data(), sizes[i]);
            ASSERT_GE(n, 0);
            got[i].left.insert(got[i].left.end(), left.begin(), left.begin() + n);
            got[i].right.insert(got[i].right.end(), right.begin(), right.begin() + n);
            more = more || n > 0;
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(first_difference(got[i], alone[i]), -1) << i;
}

TEST(CapiInstances, OnTwoThreadsEachGiveTheirOwnFrames) {
    const std::vector<Case> cases = {{"clusters", clusters_text("3"), 1}, {"strings", "duration = 3\n", 2}};
    for (double rate : {44100.0, 48000.0}) {
        std::vector<Frames> alone;
        for (const Case& c : cases) alone.push_back(render_all(open_piece(c.piece, c.text, c.seed, rate).get()));
        // Sized before the threads start, so each thread writes an element of its own and the
        // vector never moves under them. The results are read after both joins.
        std::vector<Frames> got(cases.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < cases.size(); ++i)
            threads.emplace_back([&, i] {
                // The index is captured by value because the loop goes on changing it. If the open
                // fails the thread leaves its entry empty, and the size check after the join
                // reports it. The calls ask for 300 frames on the first thread and 1000 on the
                // second.
                Piece p(velmor_open(cases[i].piece, cases[i].text.c_str(), cases[i].seed, rate, nullptr, 0));
                if (p) got[i] = render(p.get(), {std::uint32_t(300 + 700 * i)});
            });
        for (std::thread& t : threads) t.join();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            EXPECT_GT(got[i].size(), 0u);
            EXPECT_EQ(first_difference(got[i], alone[i]), -1) << cases[i].piece << " at " << rate;
        }
    }
}

// After a key that needs a rebuild is set, the instance must match a new one opened with the
// edited text and the same seed, in text, length and frames. Nothing played before the change may
// leave a trace, in the resampler either, hence the second rate.
TEST(CapiSet, ARebuildStartsThePieceAgainWithTheNewValues) {
    const struct {
        const char* piece;
        std::string text, key, value, edited;
    } cases[] = {
        {"clusters", clusters_text("20"), "duration", "5", clusters_text("5")},
        // A key the file leaves out is added; a comment after a value stays.
        {"strings", "duration = 20\n", "tempo", "90", "duration = 20\ntempo = 90\n"},
        {"strings", "duration = 20   # seconds\nsection = 10", "duration", "4", "duration = 4   # seconds\nsection = 10"},
    };
    for (double rate : {44100.0, 48000.0}) {
        for (const auto& c : cases) {
            Piece p = open_piece(c.piece, c.text, 6, rate);
            ASSERT_TRUE(p);
            EXPECT_EQ(velmor_needs_rebuild(p.get(), c.key.c_str()), 1) << c.key;
            // Plays on into the piece first, so that a set which merely continued from there would
            // give other frames than the fresh instance.
            render(p.get(), {1000}, 100000);
            ASSERT_EQ(velmor_set(p.get(), c.key.c_str(), c.value.c_str()), 0) << velmor_error(p.get());
            // The edit touches the one value and leaves the rest of the text alone, down to the
            // missing line break at the end of the last case.
            EXPECT_EQ(velmor_params(p.get()), c.edited);
            Piece fresh = open_piece(c.piece, c.edited, 6, rate);
            EXPECT_EQ(velmor_length(p.get()), velmor_length(fresh.get()));
            EXPECT_EQ(first_difference(render_all(p.get()), render_all(fresh.get())), -1) << c.key << " at " << rate;
        }
    }
}

TEST(CapiSet, ALiveKeyIsHeardWhereThePieceStands) {
    const std::string text = "duration = 8\nsection = 10\n";
    Piece reference = open_piece("strings", text, 5);
    const Frames want = render_all(reference.get());
    // 8 s are 2756.25 blocks, cut to 2756.
    ASSERT_EQ(want.size(), std::size_t(2756) * 128);

    // The value it has already: the piece plays on as if nothing had been set.
    Piece same = open_piece("strings", text, 5);
    EXPECT_EQ(velmor_needs_rebuild(same.get(), "echo"), 0);
    // 132300 frames are 3 s and no whole number of blocks: 1033 blocks make 132224, so the change
    // arrives 76 frames into a block. The part played before and the part after are joined below
    // and must equal the undisturbed run.
    Frames got = render(same.get(), {1000}, 132300);
    // The text leaves echo out, so 0.35, the default, is already in force.
    ASSERT_EQ(velmor_set(same.get(), "echo", "0.35"), 0) << velmor_error(same.get());
    const Frames rest = render_all(same.get());
    got.left.insert(got.left.end(), rest.left.begin(), rest.left.end());
    got.right.insert(got.right.end(), rest.right.begin(), rest.right.end());
    EXPECT_EQ(first_difference(got, want), -1);

    // Echoes off: the frames change from there on, the length stays.
    Piece changed = open_piece("strings", text, 5);
    render(changed.get(), {1000}, 132300);
    ASSERT_EQ(velmor_set(changed.get(), "echo", "0"), 0) << velmor_error(changed.get());
    EXPECT_EQ(velmor_params(changed.get()), text + "echo = 0\n");
    const Frames after = render_all(changed.get());
    // A live change keeps the position, so what remains is the whole length less the frames
    // already taken. A rebuild would have started over and given the full length.
    ASSERT_EQ(after.size(), want.size() - 132300);
    Frames want_after;
    want_after.left.assign(want.left.begin() + 132300, want.left.end());
    want_after.right.assign(want.right.begin() + 132300, want.right.end());
    // Counted from the moment of the change, not from the start of the piece. It must not be -1,
    // which would mean the change was never heard, and 441 frames are 10 ms at 44100 Hz.
    const std::ptrdiff_t changed_at = first_difference(after, want_after);
    EXPECT_GE(changed_at, 0);
    EXPECT_LT(changed_at, 441) << "the echoes were heard for more than 10 ms after they were turned off";
}

TEST(CapiSet, KeysAndWhatTheyNeed) {
    const std::vector<std::string> clusters = {"basefreq", "offsetratio", "duration", "variability", "sinesperblock",
                                               "sineblocks", "sinelen", "phasespread", "voltilt"};
    const std::vector<std::string> strings = {"duration", "tempo", "density", "strings", "root", "scale",
                                              "ring", "sweep", "section", "echo", "bells", "clicks",
                                              "drone", "pads", "samplelevel", "sample"};
    // These keys can change in play. The strings' other keys, and the clusters' keys without
    // exception, ask for a rebuild.
    const std::vector<std::string> strings_live = {"echo", "bells", "clicks", "drone", "pads", "samplelevel"};
    for (const auto& [piece, keys] : {std::pair{"clusters", clusters}, std::pair{"strings", strings}}) {
        Piece p(velmor_open(piece, nullptr, 1, 44100.0, nullptr, 0));
        ASSERT_TRUE(p);
        std::vector<std::string> named;
        for (std::size_t i = 0; i < velmor_key_count(p.get()); ++i) named.push_back(velmor_key_name(p.get(), i));
        EXPECT_EQ(named, keys) << piece;
        // One past the last index gives null, so a caller can also walk the names without asking
        // for the count.
        EXPECT_EQ(velmor_key_name(p.get(), keys.size()), nullptr);
        for (const std::string& k : keys) {
            const bool live = std::string(piece) == "strings" &&
                              std::find(strings_live.begin(), strings_live.end(), k) != strings_live.end();
            EXPECT_EQ(velmor_needs_rebuild(p.get(), k.c_str()), live ? 0 : 1) << piece << " " << k;
        }
        // The answer has three values: 1 for a rebuild, 0 for a live key and -1 for a key the
        // piece does not have. Testing it as a plain true or false would take an unknown key for
        // one that rebuilds.
        EXPECT_EQ(velmor_needs_rebuild(p.get(), "loudness"), -1);
    }
}

// A refused set must leave no mark: the text stays, and the frames before and after it join into
// the undisturbed run. The values refused for a character would change what the file says: a blank
// parts two cluster entries, # starts a comment in the strings file, and a line break would bring
// in a second key.
TEST(CapiSet, ARefusedValueLeavesThePiecePlaying) {
    const struct {
        const char* piece;
        std::string text, key, value;
        std::string message;               // "": the reader's refusal of the edited text
        std::string edited;
    } cases[] = {
        {"clusters", clusters_text("3"), "sinesperblock", "0", "", [] {
             // The 16 characters replaced are the whole entry, value included. The note on the
             // same key further down has no 12 after its equals sign and is not matched.
             std::string t = clusters_text("3");
             return t.replace(t.find("sinesperblock=12"), 16, "sinesperblock=0");
         }()},
        {"strings", "duration = 3\n", "tempo", "500", "", "duration = 3\ntempo = 500\n"},
        {"strings", "duration = 3\n", "echo", "2", "", "duration = 3\necho = 2\n"},
        {"strings", "duration = 3\n", "loudness", "1", "unknown key \"loudness\"", ""},
        {"clusters", clusters_text("3"), "basefreq", "220 110", "may not hold a blank", ""},
        {"strings", "duration = 3\n", "sample", "a#b.wav", "may not hold #", ""},
        {"strings", "duration = 3\n", "tempo", "90\nroot = 100", "may not hold a line break", ""},
    };
    for (const auto& c : cases) {
        Piece reference = open_piece(c.piece, c.text, 9);
        const Frames want = render_all(reference.get());
        Piece p = open_piece(c.piece, c.text, 9);
        Frames got = render(p.get(), {1000}, 44100);
        EXPECT_NE(velmor_set(p.get(), c.key.c_str(), c.value.c_str()), 0) << c.key << "=" << c.value;
        // An empty message marks a value the reader itself turns down, and then the error must be
        // word for word what loading the edited text gives. For the others a part of the message
        // is enough.
        if (c.message.empty())
            EXPECT_EQ(velmor_error(p.get()), refusal_of(c.piece, c.edited));
        else
            EXPECT_NE(std::string(velmor_error(p.get())).find(c.message), std::string::npos) << velmor_error(p.get());
        EXPECT_EQ(velmor_params(p.get()), c.text);
        const Frames rest = render_all(p.get());
        got.left.insert(got.left.end(), rest.left.begin(), rest.left.end());
        got.right.insert(got.right.end(), rest.right.begin(), rest.right.end());
        EXPECT_EQ(first_difference(got, want), -1) << c.key << "=" << c.value;
    }
}

// Reset takes a new seed and starts over: an instance opened with seed 1 and played for 60000
// frames must go on exactly like one just opened with seed 9.
TEST(CapiReset, StartsAgainAsANewOpen) {
    for (double rate : {44100.0, 48000.0}) {
        for (const Case& c : {Case{"clusters", clusters_text("4"), 1}, Case{"strings", "duration = 4\n", 1}}) {
            Piece p = open_piece(c.piece, c.text, c.seed, rate);
            render(p.get(), {1000}, 60000);
            ASSERT_EQ(velmor_reset(p.get(), 9), 0) << velmor_error(p.get());
            Piece fresh = open_piece(c.piece, c.text, 9, rate);
            const Frames again = render_all(p.get()), want = render_all(fresh.get());
            EXPECT_EQ(first_difference(again, want), -1) << c.piece << " at " << rate;
            // And the seed is heard: another one plays another variant.
            Piece other = open_piece(c.piece, c.text, 10, rate);
            EXPECT_NE(first_difference(render_all(other.get()), want), -1) << c.piece;
        }
    }
}

// What the calls write on standard output while `f` runs.
template <class F>
std::string printed_by(F f) {
    TempDir dir;
    // Text still buffered from before must go out to the real output first, or it would end up in
    // the capture.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* capture = std::fopen((dir / "stdout").c_str(), "w");
    // The descriptor itself is redirected, so output is caught whether it goes through stdio or
    // straight to the descriptor. A test failure reported while `f` runs is printed there too and
    // makes the result non-empty.
    dup2(fileno(capture), STDOUT_FILENO);
    f();
    // What `f` printed may still sit in the buffer, so it is flushed while the descriptor leads to
    // the file, and only then is the old output put back.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(capture);
    const std::vector<std::uint8_t> bytes = read_bytes(dir / "stdout");
    return std::string(bytes.begin(), bytes.end());
}

TEST(CapiReport, IsWhatTheProgramPrintsAndNothingIsPrinted) {
    for (const Case& c : {Case{"clusters", clusters_text("2"), 4}, Case{"strings", "duration = 20\nsection = 10\n", 4}}) {
        std::string report, after_reset, after_rebuild;
        const std::string printed = printed_by([&] {
            // The piece is closed when the lambda returns, so the reports are kept in strings
            // declared outside it. If the open fails they stay empty and the size check below
            // fails.
            Piece p = open_piece(c.piece, c.text, c.seed);
            if (!p) return;
            report = velmor_report(p.get());
            render(p.get(), {4096}, 100000);
            velmor_reset(p.get(), c.seed);
            after_reset = velmor_report(p.get());
            velmor_set(p.get(), "duration", "3");
            after_rebuild = velmor_report(p.get());
            render_all(p.get());
        });
        EXPECT_EQ(printed, "") << c.piece;
        // The program prints the report between its banner and its progress bar. The piece's
        // own file, as the library's report names it (the program's names the file it read).
        TempDir dir;
        write_file(dir / (std::string(c.piece) == "strings" ? "vl_strings.txt" : "vl_param.txt"), c.text);
        const RunResult r = run_velmor(dir.path, {std::string("-p=") + c.piece, "-s=" + std::to_string(c.seed)});
        ASSERT_EQ(r.status, 0);
        // An empty report would be found in any output, so its length is checked before the
        // search.
        EXPECT_GT(report.size(), 200u) << c.piece;
        EXPECT_NE(r.out.find(report), std::string::npos) << c.piece << " reports:\n" << report;
        // Reset with the same seed describes the same piece, so the report must come out
        // unchanged.
        EXPECT_EQ(after_reset, report) << c.piece;
        // Another duration: the rebuilt piece reports it.
        EXPECT_NE(after_rebuild, report) << c.piece;
        EXPECT_NE(after_rebuild.find("3.00"), std::string::npos) << after_rebuild;
    }
}

TEST(CapiErrors, OpenRefusesWithTheReason) {
    // Three of the nine entries, so the reader runs out of text before it has them all.
    const std::string cut_clusters = "basefreq=220\noffsetratio=0.25\nduration=3\n";
    const std::string too_many = [] {
        std::string t = clusters_text("3");
        // 12 sines in each of 86 clusters make 1032, just over the limit of 1024; 85 clusters
        // would make 1020 and fit.
        return t.replace(t.find("sineblocks=5"), 12, "sineblocks=86");
    }();
    const struct {
        const char* piece;
        const char* text;
        double rate;
        std::string message;
    } cases[] = {
        {"bells", nullptr, 44100.0, "unknown piece \"bells\" (the pieces: clusters, strings)"},
        {nullptr, nullptr, 44100.0, "no piece named (a null pointer)"},
        {"clusters", cut_clusters.c_str(), 44100.0, refusal_of("clusters", cut_clusters)},
        {"clusters", too_many.c_str(), 44100.0, refusal_of("clusters", too_many)},
        {"strings", "tempo = fast\n", 44100.0, refusal_of("strings", "tempo = fast\n")},
        {"strings", "sample = /nonexistent/bowl.wav\n", 44100.0, refusal_of("strings", "sample = /nonexistent/bowl.wav\n")},
        {"clusters", nullptr, 7999.0, "the rate must be from 8000 to 384000 Hz"},
        {"clusters", nullptr, 384001.0, "the rate must be from 8000 to 384000 Hz"},
        {"clusters", nullptr, std::nan(""), "the rate must be from 8000 to 384000 Hz"},
        {"clusters", nullptr, INFINITY, "the rate must be from 8000 to 384000 Hz"},
    };
    for (const auto& c : cases) {
        char error[512];
        // Filled with a character that is not a terminator, so the comparison holds only if the
        // library writes the message and ends it itself.
        std::memset(error, 'x', sizeof error);
        EXPECT_EQ(velmor_open(c.piece, c.text, 1, c.rate, error, sizeof error), nullptr) << c.message;
        EXPECT_EQ(std::string(error), c.message);
        EXPECT_FALSE(c.message.empty());
        // Without room for the message, or with room for part of it.
        EXPECT_EQ(velmor_open(c.piece, c.text, 1, c.rate, nullptr, 0), nullptr);
        // Room for 8 characters takes 7 of the message and the terminator: "unknown piece ..." is
        // cut to "unknown".
        char small[8];
        EXPECT_EQ(velmor_open(c.piece, c.text, 1, c.rate, small, sizeof small), nullptr);
        EXPECT_EQ(std::string(small), c.message.substr(0, 7));
    }
    EXPECT_EQ(velmor_template("bells"), nullptr);
    EXPECT_EQ(velmor_template(nullptr), nullptr);
    EXPECT_EQ(velmor_piece_name(velmor_piece_count()), nullptr);
}

TEST(CapiErrors, RenderRefusesBadArguments) {
    Piece p = open_piece("clusters", clusters_text("3"), 1);
    ASSERT_TRUE(p);
    // One frame longer than the largest call, so the request for 8193 frames is refused for its
    // size while the buffers do have room for it.
    std::vector<float> left(VELMOR_MAX_FRAMES + 1), right(VELMOR_MAX_FRAMES + 1);
    const struct {
        float* left;
        float* right;
        std::uint32_t frames;
        const char* message;
    } cases[] = {
        {left.data(), right.data(), 0, "a render takes 1 to 8192 frames, not 0"},
        {left.data(), right.data(), VELMOR_MAX_FRAMES + 1, "a render takes 1 to 8192 frames, not 8193"},
        {nullptr, right.data(), 64, "no buffer for the frames (a null pointer)"},
        {left.data(), nullptr, 64, "no buffer for the frames (a null pointer)"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(velmor_render(p.get(), c.left, c.right, c.frames), 0) << c.message;
        EXPECT_STREQ(velmor_error(p.get()), c.message);
    }
    // None of them took a frame: the piece renders from its start.
    Piece fresh = open_piece("clusters", clusters_text("3"), 1);
    EXPECT_EQ(first_difference(render_all(p.get()), render_all(fresh.get())), -1);
}

// Each call has its own answer for a null piece: an error code, a negative length, no keys, a null
// text, or an empty report. velmor_error still gives a message, so a caller can print the reason
// without an instance, and closing null does nothing.
TEST(CapiErrors, NullPiecesAreRefusedEverywhere) {
    float frames[4];
    EXPECT_LT(velmor_render(nullptr, frames, frames, 4), 0);
    EXPECT_NE(velmor_set(nullptr, "duration", "1"), 0);
    EXPECT_NE(velmor_reset(nullptr, 1), 0);
    EXPECT_LT(velmor_length(nullptr), 0.0);
    EXPECT_EQ(velmor_needs_rebuild(nullptr, "duration"), -1);
    EXPECT_EQ(velmor_key_count(nullptr), 0u);
    EXPECT_EQ(velmor_key_name(nullptr, 0), nullptr);
    EXPECT_EQ(velmor_params(nullptr), nullptr);
    EXPECT_STREQ(velmor_report(nullptr), "");
    EXPECT_STRNE(velmor_error(nullptr), "");
    velmor_close(nullptr);

    Piece p = open_piece("strings", "duration = 3\n", 1);
    EXPECT_NE(velmor_set(p.get(), nullptr, "1"), 0);
    EXPECT_NE(velmor_set(p.get(), "tempo", nullptr), 0);
    // The error is that of the latest call, the one with the null value.
    EXPECT_STREQ(velmor_error(p.get()), "no key or no value (a null pointer)");
    EXPECT_EQ(velmor_needs_rebuild(p.get(), nullptr), -1);
}

}  // namespace

// A change prepared away from the playing instance and handed to it gives what velmor_set gives at
// the same frame, and the hand-over allocates nothing.
TEST(CapiPreparedChanges, ApplyGivesTheFramesOfSet) {
    struct Change {
        std::string key, value;
        double rate;
    };
    for (const Change& c : {Change{"echo", "0.9", 44100.0}, Change{"drone", "0", 44100.0},
                            Change{"bells", "1", 48000.0}}) {
        Piece by_set = open_piece("strings", "duration = 6\n", 5, c.rate);
        Piece by_apply = open_piece("strings", "duration = 6\n", 5, c.rate);
        ASSERT_TRUE(by_set && by_apply);
        // Both instances are brought to the same frame before the change, since the rest is
        // compared from there.
        Frames a = render(by_set.get(), {1000}, 30000), b = render(by_apply.get(), {1000}, 30000);
        char error[256];
        velmor_change* change = velmor_prepare("strings", velmor_params(by_apply.get()), c.key.c_str(),
                                               c.value.c_str(), error, sizeof error);
        ASSERT_NE(change, nullptr) << error;
        EXPECT_EQ(velmor_change_live(change), 1);
        ASSERT_EQ(velmor_set(by_set.get(), c.key.c_str(), c.value.c_str()), 0);
        counted = 0;
        counting = true;
        // The result is kept and checked after counting is off, because the checks may allocate.
        const int applied = velmor_apply(by_apply.get(), change);
        counting = false;
        EXPECT_EQ(applied, 0) << velmor_error(by_apply.get());
        EXPECT_EQ(counted, 0) << "allocations in the hand-over";
        EXPECT_STREQ(velmor_params(by_apply.get()), velmor_params(by_set.get()));
        // Freed before the rest is rendered, so the piece has to play on without the change
        // object. The caller frees it after a successful hand-over just as after a refused one.
        velmor_change_free(change);
        const Frames rest_a = render_all(by_set.get()), rest_b = render_all(by_apply.get());
        EXPECT_EQ(first_difference(rest_a, rest_b), -1) << c.key;
        // ... and the change is heard: without it the rest differs.
        Piece unchanged = open_piece("strings", "duration = 6\n", 5, c.rate);
        // Moved to the same frame as the others and the frames dropped, so that the remainders
        // line up. Otherwise they would differ by position alone.
        render(unchanged.get(), {1000}, 30000);
        EXPECT_NE(first_difference(rest_b, render_all(unchanged.get())), -1) << c.key;
    }
}

TEST(CapiPreparedChanges, Refusals) {
    struct Refused {
        const char *piece, *key, *value, *message;
    };
    char error[256];
    for (const Refused& r : {Refused{"strings", "echo", "2", "echo"}, Refused{"strings", "nokey", "1", "unknown key"},
                             Refused{"nopiece", "echo", "1", "unknown piece"},
                             Refused{"clusters", "sineblocks", "0", "sineblocks"},
                             Refused{"strings", "echo", "1\n", "line"}}) {
        // A refusal gives null and leaves its reason in the buffer. The table holds a value out of
        // range for either piece, an unknown key, an unknown piece and a value with a line break
        // in it.
        EXPECT_EQ(velmor_prepare(r.piece, nullptr, r.key, r.value, error, sizeof error), nullptr) << r.key;
        EXPECT_NE(std::string(error).find(r.message), std::string::npos) << error;
    }
    // A key that rebuilds is prepared, to open a piece with, but not handed over; nor is a change of
    // another piece.
    Piece strings = open_piece("strings", "duration = 6\n", 5);
    Piece clusters = open_piece("clusters", clusters_text("3"), 5);
    velmor_change* tempo = velmor_prepare("strings", velmor_params(strings.get()), "tempo", "90", error, sizeof error);
    ASSERT_NE(tempo, nullptr) << error;
    EXPECT_EQ(velmor_change_live(tempo), 0);
    EXPECT_NE(std::string(velmor_change_params(tempo)).find("tempo = 90"), std::string::npos);
    // The tempo needs a rebuild, which a hand-over does not do. The edited text can be read from
    // the change to open a new piece with.
    EXPECT_NE(velmor_apply(strings.get(), tempo), 0);
    // Echo is a live key, so the clusters instance can refuse this change for its piece alone, and
    // the message is checked for that reason.
    velmor_change* echo = velmor_prepare("strings", nullptr, "echo", "0.5", error, sizeof error);
    ASSERT_NE(echo, nullptr);
    EXPECT_NE(velmor_apply(clusters.get(), echo), 0);
    EXPECT_NE(std::string(velmor_error(clusters.get())).find("another piece"), std::string::npos);
    velmor_change_free(tempo);
    velmor_change_free(echo);
}
