// The unit kind pattern: kind chains in construction order, the kind registry with its rows in
// order of first use, the checked lookup by number and the unchecked one of triggers, the errors
// through the engine's reporter (and the default reporter's exit), and a teardown that frees
// exactly the units built (counted by replacing the global allocation functions), leaves the
// engine able to build again, and happens when an engine is destroyed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "frontend/console.hpp"
#include "kit/osc.hpp"
#include "kit/voice.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

// What operator new and delete handed out and took back while `recording` is on. Fixed arrays,
// so that recording allocates nothing itself.
bool recording = false;
std::array<void*, 64> allocated{};
std::array<void*, 64> freed{};
int allocated_count = 0;
int freed_count = 0;

void start_recording() {
    allocated_count = freed_count = 0;
    recording = true;
}

// Every form of delete gives its memory back here.
void take_back(void* p) {
    if (recording && p && freed_count < int(freed.size())) freed[freed_count++] = p;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p) throw std::bad_alloc();
    if (recording && allocated_count < int(allocated.size())) allocated[allocated_count++] = p;
    return p;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p) noexcept { take_back(p); }
void operator delete[](void* p) noexcept { take_back(p); }
void operator delete(void* p, std::size_t) noexcept { take_back(p); }
void operator delete[](void* p, std::size_t) noexcept { take_back(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { take_back(p); }
// The engine is aligned to a cache line, so it comes and goes through the aligned forms.
void* operator new(std::size_t size, std::align_val_t align) {
    const std::size_t a = std::size_t(align);
    void* p = std::aligned_alloc(a, (size + a - 1) / a * a);   // a whole number of alignments
    if (!p) throw std::bad_alloc();
    if (recording && allocated_count < int(allocated.size())) allocated[allocated_count++] = p;
    return p;
}
void operator delete(void* p, std::align_val_t) noexcept { take_back(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { take_back(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { take_back(p); }

namespace {

// A reporter that keeps the message and returns, so that the failing call throws Error.
void record_message(const char* what, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(what);
}

const VoiceSpec plain_voice{.envelope = {.divider = 16, .attack = 0.1f, .decay = 0.1f}, .pan = 0.5f};

struct KindsTest : ::testing::Test {
    std::vector<std::string> reported;
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1, ErrorHandler{record_message, &reported});
    Engine& e = *owned;

    void TearDown() override { recording = false; }

    Osc& osc(float freq = 110.0f) { return osc_new(e, {.freq = freq, .table = &e.sine}); }
};

TEST_F(KindsTest, ANewEngineHasNoKindInUse) {
    int kinds = 0;
    for_each_kind<Rate::sample>(e, [&](const auto& k) {
        EXPECT_EQ(k.count, -1);
        EXPECT_EQ(k.head, nullptr);
        EXPECT_EQ(k.tail, nullptr);
        ++kinds;
    });
    EXPECT_EQ(kind<CtlOsc>(e).count, -1);
    EXPECT_EQ(kind<LinEnv>(e).count, -1);
    EXPECT_EQ(kind<ExpEnv>(e).count, -1);
    EXPECT_EQ(kinds + 3, int(kind_count));
    EXPECT_EQ(e.registry_rows, 0);
}

TEST_F(KindsTest, ThreeOscillatorsFormOneChainInConstructionOrder) {
    Osc& a = osc_new(e, {.freq = 110.0f, .table = &e.sine});
    Osc& b = osc_new(e, {.freq = 220.0f, .table = &e.saw});
    Osc& c = osc_new(e, {.freq = 330.0f, .table = &e.square});
    const KindState<Osc>& k = kind<Osc>(e);
    EXPECT_EQ(k.count, 3);
    EXPECT_EQ(k.head, &a);
    EXPECT_EQ(k.tail, &c);
    EXPECT_EQ(k.cursor, &c);                  // left on the newest unit
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    const std::array<Osc*, 3> built{&a, &b, &c};
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(&unit_get<Osc>(e, i), built[i]) << i;
        EXPECT_EQ(trigger_target<Osc>(e, i), built[i]) << i;
        EXPECT_EQ(unit_number(e, *built[i]), i);
        EXPECT_EQ(built[i]->engine, &e);
    }
    EXPECT_EQ(trigger_target<Osc>(e, 3), nullptr);
    EXPECT_EQ(trigger_target<Osc>(e, 65535), nullptr);

    ASSERT_EQ(e.registry_rows, 1);
    EXPECT_EQ(e.registry[0], kind_index<Osc>());

    // the record as built
    EXPECT_EQ(a.divider_count, 32767);
    EXPECT_EQ(a.freq, 110.0f);
    EXPECT_EQ(a.phase, 0.0f);
    EXPECT_EQ(a.table, &e.sine);
    EXPECT_EQ(c.table, &e.square);
    EXPECT_TRUE(reported.empty());
}

TEST_F(KindsTest, RegistryRowsAreInOrderOfFirstUse) {
    Voice& v0 = voice_new(e, plain_voice);
    Osc& o0 = osc();
    Voice& v1 = voice_new(e, plain_voice);
    Osc& o1 = osc();
    // the voice kind comes after the oscillator in the kit's list, but was used first
    ASSERT_NE(kind_index<Voice>(), kind_index<Osc>());
    ASSERT_EQ(e.registry_rows, 2);
    EXPECT_EQ(e.registry[0], kind_index<Voice>());
    EXPECT_EQ(e.registry[1], kind_index<Osc>());
    EXPECT_EQ(&unit_get<Voice>(e, 0), &v0);
    EXPECT_EQ(&unit_get<Voice>(e, 1), &v1);
    EXPECT_EQ(&unit_get<Osc>(e, 0), &o0);
    EXPECT_EQ(&unit_get<Osc>(e, 1), &o1);
    EXPECT_EQ(kind<Voice>(e).count, 2);
    EXPECT_EQ(kind<Osc>(e).count, 2);
}

TEST_F(KindsTest, LookupBeyondTheCountIsAnErrorAndATriggerTargetIsNothing) {
    // the oscillator kind is not in use: no number names a unit
    EXPECT_THROW(unit_get<Osc>(e, 0), Error);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "no wavetable oscillator number 0 (the engine has 0)");
    EXPECT_EQ(trigger_target<Osc>(e, 0), nullptr);

    Voice& v = voice_new(e, plain_voice);
    try {
        unit_get<Voice>(e, 1);
        ADD_FAILURE() << "voice number 1 of 1 was found";
    } catch (const Error& err) {
        EXPECT_STREQ(err.what(), "no enveloped voice number 1 (the engine has 1)");
    }
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1], "no enveloped voice number 1 (the engine has 1)");
    EXPECT_EQ(&unit_get<Voice>(e, 0), &v);
    EXPECT_EQ(trigger_target<Voice>(e, 1), nullptr);
}

// Without a reporter of its own, the failing call throws the message and the library prints
// nothing: a host shows it or goes on.
TEST(DefaultReporter, TheFailingCallThrowsAndNothingIsPrinted) {
    auto e = std::make_unique<Engine>(1);
    osc_new(*e, {.freq = 100.0f, .table = &e->sine});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::string what;
    try {
        unit_get<Osc>(*e, 2);
    } catch (const kestrunix::Error& err) {
        what = err.what();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(what, "no wavetable oscillator number 2 (the engine has 1)");
}

void lookup_with_the_programs_reporter() {
    velmor_test::reporting_on_stderr([] {
        auto e = std::make_unique<Engine>(1, kestrunix::ErrorHandler{velmor::report_internal_error, nullptr});
        osc_new(*e, {.freq = 100.0f, .table = &e->sine});
        unit_get<Osc>(*e, 2);
    });
}

// The program's engine tells an internal error on standard output and ends with status 1.
TEST(ProgramReporter, PrintsTheInternalErrorAndExitsWithStatus1) {
    EXPECT_EXIT(lookup_with_the_programs_reporter(), ::testing::ExitedWithCode(1),
                "^internal error: no wavetable oscillator number 2 \\(the engine has 1\\)\n$");
}

TEST_F(KindsTest, TeardownFreesExactlyTheUnitsBuilt) {
    start_recording();
    free_all_units(e);                // no kind in use: nothing to free
    recording = false;
    EXPECT_EQ(freed_count, 0);

    start_recording();
    for (int k = 0; k < 3; ++k) osc();
    for (int k = 0; k < 2; ++k) voice_new(e, plain_voice);
    recording = false;
    ASSERT_EQ(allocated_count, 5);
    std::array<void*, 5> built{};
    std::copy_n(allocated.begin(), 5, built.begin());

    start_recording();
    free_all_units(e);
    recording = false;
    ASSERT_EQ(freed_count, 5);
    std::array<void*, 5> gone{};
    std::copy_n(freed.begin(), 5, gone.begin());
    std::sort(built.begin(), built.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, built);

    // nothing is freed twice when the engine goes
    start_recording();
    owned.reset();
    recording = false;
    EXPECT_EQ(freed_count, 1);        // the engine itself
}

TEST_F(KindsTest, AfterTeardownTheEngineBuildsAgainFromNumberZero) {
    for (int k = 0; k < 3; ++k) osc();
    voice_new(e, plain_voice);
    free_all_units(e);
    for_each_kind<Rate::sample>(e, [](const auto& k) {
        EXPECT_EQ(k.count, -1);
        EXPECT_EQ(k.head, nullptr);
        EXPECT_EQ(k.tail, nullptr);
        EXPECT_EQ(k.cursor, nullptr);
    });
    EXPECT_EQ(e.registry_rows, 0);
    EXPECT_THROW(unit_get<Osc>(e, 0), Error);     // no unit of the old chain is found
    EXPECT_EQ(trigger_target<Voice>(e, 0), nullptr);

    // the new network takes the rows in its own order of first use and numbers its units from 0
    Voice& v = voice_new(e, plain_voice);
    Osc& o = osc(440.0f);
    EXPECT_EQ(kind<Osc>(e).count, 1);
    EXPECT_EQ(kind<Voice>(e).count, 1);
    EXPECT_EQ(kind<Osc>(e).head, &o);
    EXPECT_EQ(o.next, nullptr);
    EXPECT_EQ(&unit_get<Osc>(e, 0), &o);
    EXPECT_EQ(&unit_get<Voice>(e, 0), &v);
    EXPECT_EQ(unit_number(e, o), 0);
    ASSERT_EQ(e.registry_rows, 2);
    EXPECT_EQ(e.registry[0], kind_index<Voice>());
    EXPECT_EQ(e.registry[1], kind_index<Osc>());

    // and it runs: the new oscillator writes its first sample into the tape
    e.tape_cursor = &e.tape[0];
    e.tape[0] = -1.0f;
    EXPECT_EQ(osc_step(&o), nullptr);
    EXPECT_EQ(e.tape[0], e.sine[0]);
    EXPECT_EQ(o.phase, 440.0f);
}

TEST(EngineLifetime, DestroyingAnEngineFreesEveryUnitItOwns) {
    auto e = std::make_unique<Engine>(1);
    auto other = std::make_unique<Engine>(2);
    osc_new(*other, {.freq = 50.0f, .table = &other->sine});

    start_recording();
    for (int k = 0; k < 4; ++k) osc_new(*e, {.freq = 100.0f, .table = &e->sine});
    for (int k = 0; k < 3; ++k) voice_new(*e, plain_voice);
    recording = false;
    ASSERT_EQ(allocated_count, 7);
    std::vector<void*> want(allocated.begin(), allocated.begin() + 7);
    want.push_back(e.get());

    start_recording();
    e.reset();
    recording = false;
    ASSERT_EQ(freed_count, 8);        // the seven units and the engine
    std::vector<void*> gone(freed.begin(), freed.begin() + 8);
    std::sort(want.begin(), want.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, want);

    // the other engine's unit is untouched
    EXPECT_EQ(kind<Osc>(*other).count, 1);
    EXPECT_EQ(unit_get<Osc>(*other, 0).freq, 50.0f);
}

}  // namespace
