// The unit kind pattern: kind chains in construction order, the kind registry with its rows in
// order of first use, lookup by number, the error for a head that no row holds, and a teardown
// that frees exactly the units built (counted by replacing the global allocation functions).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "support.hpp"
#include "kit/osc.hpp"
#include "kit/voice.hpp"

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
void operator delete(void* p) noexcept {
    if (recording && p && freed_count < int(freed.size())) freed[freed_count++] = p;
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

struct KindsTest : ::testing::Test {
    void SetUp() override { engine_init(1); }
    void TearDown() override {
        recording = false;
        free_all_units();
    }
};

TEST_F(KindsTest, AfterInitNoKindIsInUse) {
    kind<Osc>().count = 5;
    engine.registry_rows = 3;
    engine_init(2);
    int kinds = 0;
    for_each_kind<Rate::sample>([&](const auto& k) {
        EXPECT_EQ(k.count, -1);
        EXPECT_EQ(k.head, nullptr);
        ++kinds;
    });
    EXPECT_EQ(kind<CtlOsc>().count, -1);
    EXPECT_EQ(kind<LinEnv>().count, -1);
    EXPECT_EQ(kind<ExpEnv>().count, -1);
    EXPECT_EQ(kinds + 3, kind_count);
    EXPECT_EQ(engine.registry_rows, 0);
}

TEST_F(KindsTest, ThreeOscillatorsFormOneChainInConstructionOrder) {
    Osc* a = osc_new(1, 110.0f, engine.sine, -3, 70000, nullptr);
    Osc* b = osc_new(2, 220.0f, engine.saw, 0, 0, a);
    Osc* c = osc_new(3, 330.0f, engine.square, 0, 0, b);
    EXPECT_EQ(kind<Osc>().count, 3);
    EXPECT_EQ(kind<Osc>().head, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(osc_get(a, 0), a);
    EXPECT_EQ(osc_get(a, 2), c);
    for (std::uint16_t i = 0; i < 3; ++i) EXPECT_EQ(kind_lookup(a, i), (std::array<Osc*, 3>{a, b, c})[i]);

    ASSERT_EQ(engine.registry_rows, 1);
    EXPECT_EQ(engine.registry[0].head, a);
    EXPECT_EQ(engine.registry[0].get, &osc_get);

    // the record as built
    EXPECT_EQ(a->divider, 1);
    EXPECT_EQ(a->divider_count, 32767);
    EXPECT_EQ(a->freq, 110.0f);
    EXPECT_EQ(a->phase, 0.0f);
    EXPECT_EQ(a->table, &engine.sine);
    EXPECT_EQ(a->aux_a, -3);
    EXPECT_EQ(a->aux_b, 70000);
    EXPECT_EQ(c->table, &engine.square);
}

TEST_F(KindsTest, RegistryRowsAreInOrderOfFirstUse) {
    Voice* v0 = voice_new({.envelope = {16, 0, 0.1f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false, .aux = 0}, nullptr);
    Osc* o0 = osc_new(1, 110.0f, engine.sine, 0, 0, nullptr);
    Voice* v1 = voice_new({.envelope = {16, 0, 0.1f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false, .aux = 0}, v0);
    Osc* o1 = osc_new(1, 110.0f, engine.sine, 0, 0, o0);
    ASSERT_EQ(engine.registry_rows, 2);
    EXPECT_EQ(engine.registry[0].head, v0);
    EXPECT_EQ(engine.registry[0].get, &voice_get);
    EXPECT_EQ(engine.registry[1].head, o0);
    EXPECT_EQ(engine.registry[1].get, &osc_get);
    EXPECT_EQ(kind_lookup(v0, 1), v1);
    EXPECT_EQ(kind_lookup(o0, 1), o1);
    EXPECT_EQ(kind<Voice>().count, 2);
    EXPECT_EQ(kind<Osc>().count, 2);
}

void lookup(const void* head) {
    velmor_test::reporting_on_stderr([&] { kind_lookup(head, 0); });
}

TEST_F(KindsTest, LookupOfAHeadThatNoRowHoldsIsAnInternalError) {
    Voice* v = voice_new({.envelope = {16, 0, 0.1f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false, .aux = 0}, nullptr);
    const int stranger = 0;
    EXPECT_EXIT(lookup(&stranger), ::testing::ExitedWithCode(1), "^internal error: ");
    // the oscillator kind is not in use: its head is empty and has no row
    EXPECT_EXIT(lookup(kind<Osc>().head), ::testing::ExitedWithCode(1), "^internal error: ");
    EXPECT_EQ(kind_lookup(v, 0), v);
}

TEST_F(KindsTest, TeardownFreesExactlyTheUnitsBuilt) {
    start_recording();
    free_all_units();                 // no kind in use: nothing to free
    recording = false;
    EXPECT_EQ(freed_count, 0);

    start_recording();
    Osc* o = nullptr;
    for (int k = 0; k < 3; ++k) o = osc_new(1, 110.0f, engine.sine, 0, 0, o);
    Voice* v = nullptr;
    for (int k = 0; k < 2; ++k) v = voice_new({.envelope = {16, 0, 0.1f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false, .aux = 0}, v);
    recording = false;
    ASSERT_EQ(allocated_count, 5);
    std::array<void*, 5> built{};
    std::copy_n(allocated.begin(), 5, built.begin());

    start_recording();
    free_all_units();
    recording = false;
    engine_init(1);                   // the chains are gone: the fixture must not free them again
    ASSERT_EQ(freed_count, 5);
    std::array<void*, 5> gone{};
    std::copy_n(freed.begin(), 5, gone.begin());
    std::sort(built.begin(), built.end());
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, built);
}

}  // namespace
