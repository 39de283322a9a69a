// velmor.lv2 in a host on lilv, as an audio host runs a plugin: instances made from the bundle's
// Turtle files, their ports connected to the host's buffers, run in blocks of any size, with a
// worker that does its jobs between two blocks (as a host's worker thread would, but in an order
// the test decides) and answers in the audio thread's context. Their frames are checked against
// the velmor program's WAV files and the C interface; the audio thread's calls (run and the
// worker's answers) against an allocation counter. And the distribution's tools on the bundle:
// lv2_validate, lv2ls and lv2info.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/patch/patch.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>

#include "capi/velmor.h"
#include "hosts/lv2/controls.hpp"
#include "hosts/lv2/uris.hpp"
#include "tests/capi/allocations.hpp"
#include "tests/support.hpp"

namespace {

using namespace velmor_test;
using velmor::hosts::Control;
using velmor::hosts::controls_of;

// ---- the host -------------------------------------------------------------------------------

struct Urids {
    std::vector<std::string> names{""};
    static LV2_URID map(LV2_URID_Map_Handle h, const char* uri) {
        auto& names = static_cast<Urids*>(h)->names;
        for (std::size_t i = 1; i < names.size(); ++i)
            if (names[i] == uri) return LV2_URID(i);
        names.emplace_back(uri);
        return LV2_URID(names.size() - 1);
    }
    static const char* unmap(LV2_URID_Unmap_Handle h, LV2_URID u) {
        auto& names = static_cast<Urids*>(h)->names;
        return u < names.size() ? names[u].c_str() : nullptr;
    }
};

struct World {
    LilvWorld* world = lilv_world_new();
    Urids urids;
    LV2_URID_Map map{&urids, Urids::map};
    LV2_URID_Unmap unmap{&urids, Urids::unmap};
    World() {
        LilvNode* bundle = lilv_new_file_uri(world, nullptr, VELMOR_LV2_BUNDLE "/");
        lilv_world_load_bundle(world, bundle);
        lilv_node_free(bundle);
    }
    ~World() { lilv_world_free(world); }
    const LilvPlugin* plugin(const char* piece) {
        LilvNode* uri = lilv_new_uri(world, velmor::hosts::plugin_uri(piece).c_str());
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        return p;
    }
};

World& world() {
    static World w;
    return w;
}

struct Frames {
    std::vector<float> left, right;
    std::size_t size() const { return left.size(); }
};

// A job or an answer, kept in slots made before the first run, so that scheduling allocates
// nothing.
struct Message {
    std::uint32_t size = 0;
    std::array<std::uint8_t, 2048> data{};
};
struct Queue {
    std::array<Message, 64> slots{};
    std::size_t count = 0;
    LV2_Worker_Status push(std::uint32_t size, const void* data) {
        if (count == slots.size() || size > slots[0].data.size()) return LV2_WORKER_ERR_NO_SPACE;
        slots[count].size = size;
        std::memcpy(slots[count].data.data(), data, size);
        ++count;
        return LV2_WORKER_SUCCESS;
    }
};

struct Instance {
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    std::span<const Control> controls;
    std::vector<float> ports;              // every control port's value, by index
    std::vector<float> left = std::vector<float>(8192), right = std::vector<float>(8192);
    Queue jobs, answers;
    long scheduled = 0;                    // jobs the plugin gave its worker
    LV2_Worker_Schedule schedule{this, [](LV2_Worker_Schedule_Handle h, std::uint32_t size, const void* data) {
                                     ++static_cast<Instance*>(h)->scheduled;
                                     return static_cast<Instance*>(h)->jobs.push(size, data);
                                 }};
    LV2_Feature map_feature{LV2_URID__map, &world().map};
    LV2_Feature unmap_feature{LV2_URID__unmap, &world().unmap};
    LV2_Feature schedule_feature{LV2_WORKER__schedule, &schedule};
    std::array<const LV2_Feature*, 4> features{&map_feature, &unmap_feature, &schedule_feature, nullptr};
    // The control port's sequence of messages for the next block (aligned as atoms are).
    std::array<std::uint64_t, 512> messages{};
    long allocations = 0;                  // in run() and in the answers, which run in its context
    bool activated = false;

    Instance(const char* piece, double rate) : plugin(world().plugin(piece)), controls(controls_of(piece)) {
        if (!plugin) {
            ADD_FAILURE() << "no plugin for " << piece;
            return;
        }
        instance = lilv_plugin_instantiate(plugin, rate, features.data());
        if (!instance) {
            ADD_FAILURE() << "the plugin of " << piece << " did not instantiate at " << rate << " Hz";
            return;
        }
        worker = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));
        const std::uint32_t n = lilv_plugin_get_num_ports(plugin);
        ports.assign(n, 0.0f);
        std::vector<float> defaults(n);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, defaults.data());
        LilvNode* control = lilv_new_uri(world().world, LV2_CORE__ControlPort);
        LilvNode* atom = lilv_new_uri(world().world, LV2_ATOM__AtomPort);
        for (std::uint32_t i = 0; i < n; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            if (lilv_port_is_a(plugin, port, atom)) lilv_instance_connect_port(instance, i, messages.data());
            if (!lilv_port_is_a(plugin, port, control)) continue;
            ports[i] = defaults[i];
            lilv_instance_connect_port(instance, i, &ports[i]);
        }
        lilv_node_free(control);
        lilv_node_free(atom);
        clear_messages();
        lilv_instance_connect_port(instance, velmor::hosts::out_left, left.data());
        lilv_instance_connect_port(instance, velmor::hosts::out_right, right.data());
    }
    ~Instance() {
        if (!instance) return;
        if (activated) lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }
    float& port(const char* symbol) {
        LilvNode* s = lilv_new_string(world().world, symbol);
        const LilvPort* p = lilv_plugin_get_port_by_symbol(plugin, s);
        lilv_node_free(s);
        EXPECT_NE(p, nullptr) << symbol;
        static float nowhere;
        return p ? ports[lilv_port_get_index(plugin, p)] : nowhere;
    }
    void activate() {
        lilv_instance_activate(instance);
        activated = true;
    }
    void clear_messages() {
        auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(messages.data());
        seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
        seq->atom.type = Urids::map(&world().urids, LV2_ATOM__Sequence);
        seq->body.unit = 0;
        seq->body.pad = 0;
    }
    // A patch:Set of the parameter to the path, at the next block's first frame.
    void set_path(const char* parameter, const std::string& path) {
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, &world().map);
        lv2_atom_forge_set_buffer(&forge, reinterpret_cast<std::uint8_t*>(messages.data()), sizeof messages);
        LV2_Atom_Forge_Frame sequence, object;
        lv2_atom_forge_sequence_head(&forge, &sequence, 0);
        lv2_atom_forge_frame_time(&forge, 0);
        lv2_atom_forge_object(&forge, &object, 0, Urids::map(&world().urids, LV2_PATCH__Set));
        lv2_atom_forge_key(&forge, Urids::map(&world().urids, LV2_PATCH__property));
        lv2_atom_forge_urid(&forge, Urids::map(&world().urids, parameter));
        lv2_atom_forge_key(&forge, Urids::map(&world().urids, LV2_PATCH__value));
        lv2_atom_forge_path(&forge, path.c_str(), std::uint32_t(path.size() + 1));
        lv2_atom_forge_pop(&forge, &object);
        lv2_atom_forge_pop(&forge, &sequence);
    }
    // One block; then the worker does the jobs it was given and answers, as between two blocks.
    void run(std::uint32_t frames, Frames& into) {
        counted = 0;
        counting = true;
        lilv_instance_run(instance, frames);
        counting = false;
        clear_messages();
        allocations += counted;
        into.left.insert(into.left.end(), left.begin(), left.begin() + frames);
        into.right.insert(into.right.end(), right.begin(), right.begin() + frames);
        work();
    }
    void work() {
        const LV2_Handle h = lilv_instance_get_handle(instance);
        for (std::size_t i = 0; i < jobs.count; ++i)
            worker->work(
                h,
                [](LV2_Worker_Respond_Handle q, std::uint32_t size, const void* data) {
                    return static_cast<Queue*>(q)->push(size, data);
                },
                &answers, jobs.slots[i].size, jobs.slots[i].data.data());
        jobs.count = 0;
        counted = 0;
        counting = true;
        for (std::size_t i = 0; i < answers.count; ++i)
            worker->work_response(h, answers.slots[i].size, answers.slots[i].data.data());
        counting = false;
        allocations += counted;
        answers.count = 0;
    }
};

// ---- references -------------------------------------------------------------------------------

// Each piece shortened through its duration port, with the file the program reads for it.
struct Short {
    const char* piece;
    std::string text;                      // the file the program is given
    std::vector<std::pair<const char*, float>> ports;
    std::uint32_t seed;
};

std::string with_line(std::string text, const std::string& shipped, const std::string& line) {
    const std::size_t at = text.find(shipped);
    EXPECT_NE(at, std::string::npos) << shipped;
    return text.replace(at, shipped.size(), line);
}

const std::vector<Short>& short_pieces() {
    static const std::vector<Short> cases = {
        {"clusters", with_line(velmor_template("clusters"), "\nduration=64\n", "\nduration=3\n"), {{"duration", 3.0f}}, 7},
        {"strings", "duration = 4\nsection = 10\n", {{"duration", 4.0f}, {"section", 10.0f}}, 3},
    };
    return cases;
}

struct Closer {
    void operator()(velmor_piece* p) const { velmor_close(p); }
};
using Piece = std::unique_ptr<velmor_piece, Closer>;

Frames render(velmor_piece* p, std::size_t limit) {
    Frames f;
    std::vector<float> left(1000), right(1000);
    while (f.size() < limit) {
        const long got = velmor_render(p, left.data(), right.data(), std::uint32_t(std::min<std::size_t>(1000, limit - f.size())));
        if (got <= 0) break;
        f.left.insert(f.left.end(), left.begin(), left.begin() + got);
        f.right.insert(f.right.end(), right.begin(), right.begin() + got);
    }
    return f;
}

// The first frame from `from` on where the plugin's frames differ from `expected`, frames past
// its end being silence; -1 when none does.
std::ptrdiff_t first_difference(const Frames& got, const Frames& expected, std::size_t from = 0,
                                std::size_t expected_from = 0) {
    for (std::size_t i = from; i < got.size(); ++i) {
        const std::size_t j = i - from + expected_from;
        const float l = j < expected.size() ? expected.left[j] : 0.0f, r = j < expected.size() ? expected.right[j] : 0.0f;
        if (got.left[i] != l || got.right[i] != r) return std::ptrdiff_t(i);
    }
    return -1;
}

void set_ports(Instance& in, const Short& c) {
    for (const auto& [symbol, value] : c.ports) in.port(symbol) = value;
    in.port("seed") = float(c.seed);
}

// ---- the tests --------------------------------------------------------------------------------

TEST(Lv2Host, TwoInstancesInterleavedGiveTheProgramsSamplesAtEveryBlockSize) {
    // Sizes that change from call to call, up to the largest a host may give.
    const std::vector<std::vector<std::uint32_t>> sizes = {{1}, {64}, {441}, {1024}, {4096},
                                                           {1, 300, 8192, 17, 4096, 64, 441, 5000}};
    for (const Short& c : short_pieces()) {
        const std::vector<std::int16_t> wav = program_samples(c.piece, c.text, c.seed);
        ASSERT_GT(wav.size(), 44100u) << c.piece;
        const std::size_t frames = wav.size() / 2, total = frames + 3000;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            // Each instance with its own sizes, the two run by turns.
            Instance a(c.piece, 44100.0), b(c.piece, 44100.0);
            ASSERT_TRUE(a.instance && b.instance);
            set_ports(a, c);
            set_ports(b, c);
            a.activate();
            b.activate();
            Frames fa, fb;
            const auto& sa = sizes[k];
            const auto& sb = sizes[(k + 1) % sizes.size()];
            for (std::size_t i = 0, j = 0; fa.size() < total || fb.size() < total;) {
                if (fa.size() < total) a.run(sa[i++ % sa.size()], fa);
                if (fb.size() < total) b.run(sb[j++ % sb.size()], fb);
            }
            for (const auto& [got, label] : {std::pair{&fa, "a"}, std::pair{&fb, "b"}}) {
                std::ptrdiff_t wrong = -1;
                for (std::size_t i = 0; i < got->size() && wrong < 0; ++i) {
                    const bool in_piece = i < frames;
                    const float l = got->left[i] * 32768.0f, r = got->right[i] * 32768.0f;
                    if (l != (in_piece ? wav[2 * i] : 0) || r != (in_piece ? wav[2 * i + 1] : 0)) wrong = std::ptrdiff_t(i);
                }
                EXPECT_EQ(wrong, -1) << c.piece << " instance " << label << ", sizes set " << k;
            }
            EXPECT_EQ(a.allocations + b.allocations, 0) << c.piece << ": allocations in run()";
        }
    }
}

double rms(const std::vector<float>& v, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += double(v[i]) * double(v[i]);
    return std::sqrt(e / double(n));
}

// At other rates the plugin gives the C interface's resampled frames, with their length; at 48000
// Hz, where neither piece has anything above the new Nyquist frequency, the level of 44100 Hz.
TEST(Lv2Host, AtOtherRatesTheLengthAndLevelOfTheResampledPiece) {
    for (const double rate : {48000.0, 22050.0, 192000.0}) {
        for (const Short& c : short_pieces()) {
            Piece native(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
            Piece resampled(velmor_open(c.piece, c.text.c_str(), c.seed, rate, nullptr, 0));
            ASSERT_TRUE(native && resampled);
            const Frames at44 = render(native.get(), SIZE_MAX), other = render(resampled.get(), SIZE_MAX);
            const std::size_t length = std::size_t(std::floor(double(at44.size()) * rate / 44100.0 + 0.5));
            ASSERT_EQ(other.size(), length);
            Instance in(c.piece, rate);
            ASSERT_TRUE(in.instance);
            set_ports(in, c);
            in.activate();
            Frames got;
            while (got.size() < length + 4800) in.run(480, got);
            EXPECT_EQ(first_difference(got, other), -1) << c.piece << " at " << rate;
            EXPECT_EQ(in.allocations, 0) << c.piece << " at " << rate;
            if (rate != 48000.0) continue;
            const double left = rms(at44.left, at44.size()), right = rms(at44.right, at44.size());
            EXPECT_NEAR(rms(got.left, length), left, 0.005 * left) << c.piece;
            EXPECT_NEAR(rms(got.right, length), right, 0.005 * right) << c.piece;
        }
    }
}

// A port moved while the plugin plays, before block `at`: from the next block on the piece plays
// as the C interface's after velmor_set (a rebuild from its beginning, a value heard in play where
// it stands), a new seed or a restart as after velmor_reset; a value the piece's reader refuses
// changes nothing.
TEST(Lv2Host, PortsMovedInPlay) {
    struct Move {
        std::size_t piece;                 // into short_pieces()
        const char* port;
        float value;
        const char* entry;                 // what velmor_set is given; nullptr: a reset
        bool refused = false;
    };
    const Move moves[] = {
        {1, "echo", 0.9f, "0.9"},        {1, "drone", 0.0f, "0"},          {1, "tempo", 100.0f, "100"},
        {1, "scale", 3.0f, "suspended"}, {1, "root", 220.0f, "220"},       {0, "sineblocks", 3.0f, "3"},
        {0, "basefreq", 330.0f, "330"},  {1, "root", 30.0f, "30", true},   {0, "seed", 9.0f, nullptr},
        {1, "restart", 1.0f, nullptr},   {0, "voltilt", 0.5f, "0.5"},
    };
    constexpr std::size_t block = 1000, at = 20, blocks = 80;
    for (const Move& m : moves) {
        const Short& c = short_pieces()[m.piece];
        Instance in(c.piece, 44100.0);
        ASSERT_TRUE(in.instance);
        set_ports(in, c);
        in.activate();
        Frames got;
        for (std::size_t b = 0; b < blocks; ++b) {
            if (b == at) in.port(m.port) = m.value;
            in.run(block, got);
        }
        Piece reference(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
        ASSERT_TRUE(reference);
        Frames expected = render(reference.get(), (at + 1) * block);
        const std::string label = std::string(c.piece) + " " + m.port;
        if (m.entry) {
            EXPECT_EQ(velmor_set(reference.get(), m.port, m.entry) != 0, m.refused) << label;
        } else {
            ASSERT_EQ(velmor_reset(reference.get(), std::strcmp(m.port, "seed") == 0 ? std::uint32_t(m.value) : c.seed), 0);
        }
        const Frames rest = render(reference.get(), SIZE_MAX);
        expected.left.insert(expected.left.end(), rest.left.begin(), rest.left.end());
        expected.right.insert(expected.right.end(), rest.right.begin(), rest.right.end());
        EXPECT_EQ(first_difference(got, expected), -1) << label;
        // The move is heard (or, refused, is not).
        Piece unmoved(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
        EXPECT_EQ(first_difference(got, render(unmoved.get(), SIZE_MAX)) == -1, m.refused) << label;
        EXPECT_EQ(in.allocations, 0) << label << ": allocations in run() and the answers";
    }
}

TEST(Lv2Host, LoopStartsThePieceAgainAtItsEnd) {
    const Short& c = short_pieces()[0];
    Piece reference(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
    const Frames once = render(reference.get(), SIZE_MAX);
    Instance in(c.piece, 44100.0);
    ASSERT_TRUE(in.instance);
    set_ports(in, c);
    in.port("loop") = 1.0f;
    in.activate();
    Frames got;
    while (got.size() < 2 * once.size() + 10000) in.run(1000, got);
    // The rest of the block that reaches the end is silence; the next starts the piece again.
    const std::size_t again = (once.size() / 1000 + 1) * 1000;
    const auto window = [&](std::size_t from, std::size_t n) {
        return Frames{{got.left.begin() + from, got.left.begin() + from + n}, {got.right.begin() + from, got.right.begin() + from + n}};
    };
    EXPECT_EQ(first_difference(window(0, again), once), -1);
    EXPECT_EQ(first_difference(window(again, once.size()), once), -1);
    EXPECT_EQ(in.allocations, 0);

    // A piece of no frames at all is silence, looping or not, and is not set up again and again.
    Instance empty(c.piece, 44100.0);
    ASSERT_TRUE(empty.instance);
    set_ports(empty, c);
    empty.port("duration") = 0.0f;
    empty.port("loop") = 1.0f;
    empty.activate();
    Frames none;
    for (int b = 0; b < 50; ++b) empty.run(1000, none);
    EXPECT_EQ(first_difference(none, Frames{}), -1);
    EXPECT_EQ(empty.scheduled, 0);
}

const void* port_value(const char* symbol, void* user, std::uint32_t* size, std::uint32_t* type) {
    Instance& in = *static_cast<Instance*>(user);
    *size = sizeof(float);
    *type = Urids::map(&world().urids, LV2_ATOM__Float);
    return &in.port(symbol);
}

void set_port_value(const char* symbol, void* user, const void* value, std::uint32_t size, std::uint32_t type) {
    Instance& in = *static_cast<Instance*>(user);
    ASSERT_EQ(size, sizeof(float));
    ASSERT_EQ(type, Urids::map(&world().urids, LV2_ATOM__Float));
    std::memcpy(&in.port(symbol), value, sizeof(float));
}

// The state saved from a played instance, written out as Turtle and read back, restored into a
// third instance: it plays the saved values and seed from the piece's beginning.
TEST(Lv2Host, StateSavedAndRestoredIntoAThirdInstance) {
    const Short& c = short_pieces()[1];
    Instance played(c.piece, 44100.0), other(c.piece, 44100.0);
    ASSERT_TRUE(played.instance && other.instance);
    set_ports(played, c);
    played.activate();
    other.activate();
    Frames ignored;
    for (int b = 0; b < 5; ++b) played.run(512, ignored), other.run(512, ignored);
    played.port("echo") = 0.8f;
    played.port("tempo") = 90.0f;
    played.port("scale") = 4.0f;
    played.port("seed") = 12.0f;
    for (int b = 0; b < 5; ++b) played.run(512, ignored);
    LilvState* state = lilv_state_new_from_instance(played.plugin, played.instance, &world().map, nullptr, nullptr,
                                                   nullptr, nullptr, port_value, &played, 0, played.features.data());
    ASSERT_NE(state, nullptr);
    char* turtle = lilv_state_to_string(world().world, &world().map, &world().unmap, state, "urn:velmor:test-state", nullptr);
    lilv_state_free(state);
    ASSERT_NE(turtle, nullptr);
    LilvState* read = lilv_state_new_from_string(world().world, &world().map, turtle);
    lilv_free(turtle);
    ASSERT_NE(read, nullptr);
    Instance third(c.piece, 44100.0);
    ASSERT_TRUE(third.instance);
    lilv_state_restore(read, third.instance, set_port_value, &third, 0, third.features.data());
    lilv_state_free(read);
    EXPECT_EQ(third.port("seed"), 12.0f);
    EXPECT_EQ(third.port("echo"), 0.8f);
    third.activate();
    Frames got;
    while (got.size() < 200000) third.run(4096, got);
    Piece reference(velmor_open(c.piece, c.text.c_str(), 12, 44100.0, nullptr, 0));
    ASSERT_EQ(velmor_set(reference.get(), "echo", "0.8"), 0);
    ASSERT_EQ(velmor_set(reference.get(), "tempo", "90"), 0);
    ASSERT_EQ(velmor_set(reference.get(), "scale", "hirajoshi"), 0);
    EXPECT_EQ(first_difference(got, render(reference.get(), SIZE_MAX)), -1);
    EXPECT_EQ(third.allocations, 0);
}

// A mono 16-bit WAV file at 44100 Hz of a decaying tone, as the sample player takes them.
std::string tone_wav(double hz) {
    const std::uint32_t frames = 22050, bytes = 2 * frames;
    std::string w = "RIFF";
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w += char((v >> (8 * i)) & 0xff); };
    const auto u16 = [&](std::uint16_t v) { w += char(v & 0xff); w += char(v >> 8); };
    u32(36 + bytes);
    w += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(44100), u32(88200), u16(2), u16(16);
    w += "data";
    u32(bytes);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(std::uint16_t(std::int16_t(std::lround(20000.0 * std::exp(-4.0 * i / 44100.0) * std::sin(2 * M_PI * hz * i / 44100.0)))));
    return w;
}

// The strings piece's sound file set by the host as a parameter (patch:Set of a path): from the
// next block on the piece plays as after velmor_set of it, set up again; a file the reader refuses
// changes nothing. The path is kept in the state.
TEST(Lv2Host, SoundFileSetAsAParameter) {
    TempDir dir;
    write_file(dir / "tone.wav", tone_wav(523.25));
    write_file(dir / "slow.wav", tone_wav(440.0).replace(24, 4, std::string("\x22\x56\x00\x00", 4)));
    const Short& c = short_pieces()[1];
    const std::string parameter = velmor::hosts::parameter_uri(c.piece, "sample");
    for (const auto& [file, refused] : {std::pair{"tone.wav", false}, std::pair{"slow.wav", true}, std::pair{"none.wav", true}}) {
        const std::string path = (dir / file).string();
        Instance in(c.piece, 44100.0);
        ASSERT_TRUE(in.instance);
        set_ports(in, c);
        in.activate();
        Frames got;
        for (int b = 0; b < 120; ++b) {
            if (b == 20) in.set_path(parameter.c_str(), path);
            in.run(1000, got);
        }
        Piece reference(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
        Frames expected = render(reference.get(), 21000);
        EXPECT_EQ(velmor_set(reference.get(), "sample", path.c_str()) != 0, refused) << file;
        const Frames rest = render(reference.get(), SIZE_MAX);
        expected.left.insert(expected.left.end(), rest.left.begin(), rest.left.end());
        expected.right.insert(expected.right.end(), rest.right.begin(), rest.right.end());
        EXPECT_EQ(first_difference(got, expected), -1) << file;
        Piece unmoved(velmor_open(c.piece, c.text.c_str(), c.seed, 44100.0, nullptr, 0));
        EXPECT_EQ(first_difference(got, render(unmoved.get(), SIZE_MAX)) == -1, refused) << file;
        EXPECT_EQ(in.allocations, 0) << file;
        if (refused) continue;
        LilvState* state = lilv_state_new_from_instance(in.plugin, in.instance, &world().map, nullptr, nullptr, nullptr,
                                                       nullptr, port_value, &in, 0, in.features.data());
        ASSERT_NE(state, nullptr);
        Instance restored(c.piece, 44100.0);
        lilv_state_restore(state, restored.instance, set_port_value, &restored, 0, restored.features.data());
        lilv_state_free(state);
        restored.activate();
        Frames again;
        while (again.size() < 200000) restored.run(4096, again);
        Piece with_sample(velmor_open(c.piece, (c.text + "sample = " + path + "\n").c_str(), c.seed, 44100.0, nullptr, 0));
        ASSERT_TRUE(with_sample);
        EXPECT_EQ(first_difference(again, render(with_sample.get(), SIZE_MAX)), -1);
    }
}

// ---- the distribution's tools -----------------------------------------------------------------

struct Output {
    int status;
    std::string text;
};

Output run_tool(const std::string& command) {
    const std::string line = "LV2_PATH=" VELMOR_LV2_BUNDLE "/.. " + command + " 2>&1";
    FILE* f = popen(line.c_str(), "r");
    Output o{-1, {}};
    if (!f) return o;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) o.text.append(buffer, n);
    o.status = pclose(f);
    return o;
}

TEST(Lv2Tools, ValidateListAndInfo) {
    const Output valid = run_tool("lv2_validate " VELMOR_LV2_BUNDLE "/*.ttl");
    EXPECT_EQ(valid.status, 0) << valid.text;
    EXPECT_NE(valid.text.find("Found 0 errors"), std::string::npos) << valid.text;
    EXPECT_EQ(valid.text.find("warning"), std::string::npos) << valid.text;

    std::string listed;
    for (std::size_t i = 0; i < velmor_piece_count(); ++i) listed += velmor::hosts::plugin_uri(velmor_piece_name(i)) + "\n";
    const Output ls = run_tool("lv2ls | sort");
    EXPECT_EQ(ls.status, 0);
    EXPECT_EQ(ls.text, run_tool("printf '" + listed + "' | sort").text);

    // Every control's range, and its default the value of the shipped file in the source tree.
    for (std::size_t i = 0; i < velmor_piece_count(); ++i) {
        const char* piece = velmor_piece_name(i);
        const std::vector<std::uint8_t> bytes = read_bytes(std::filesystem::path(VELMOR_SOURCE_DIR) / velmor_piece_file_name(i));
        const std::string shipped(bytes.begin(), bytes.end());
        const Output info = run_tool(std::string("lv2info ") + velmor::hosts::plugin_uri(piece));
        ASSERT_EQ(info.status, 0) << info.text;
        for (const char* port : {"Symbol:      seed\n\t\tName:        Seed\n\t\tMinimum:     0.000000\n\t\tMaximum:     "
                                 "16777215.000000\n\t\tDefault:     1.000000\n\t\tProperties:  http://lv2plug.in/ns/lv2core#integer",
                                 "Symbol:      restart\n\t\tName:        Restart\n\t\tMinimum:     0.000000\n\t\tMaximum:     "
                                 "1.000000\n\t\tDefault:     0.000000\n\t\tProperties:  http://lv2plug.in/ns/lv2core#toggled",
                                 "Symbol:      loop\n\t\tName:        Loop\n\t\tMinimum:     0.000000\n\t\tMaximum:     "
                                 "1.000000\n\t\tDefault:     0.000000\n\t\tProperties:  http://lv2plug.in/ns/lv2core#toggled"})
            EXPECT_NE(info.text.find(port), std::string::npos) << piece << ": " << port;
        for (const Control& c : controls_of(piece)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_search(shipped, m, std::regex("(^|\\n)\\s*" + std::string(c.key) + "\\s*=\\s*([^\\s#]+)")))
                << c.key;
            const std::string value = m[2];
            const float fallback = value == "random" ? 0.0f : std::stof(value);
            char expected[256];
            std::snprintf(expected, sizeof expected, "Symbol:      %s\n\t\tName:        %s\n\t\tMinimum:     %f\n\t\tMaximum:     %f\n\t\tDefault:     %f",
                          c.key, c.label, double(c.minimum), double(c.maximum), double(fallback));
            const std::size_t at = info.text.find(expected);
            ASSERT_NE(at, std::string::npos) << piece << ": " << expected << "\n" << info.text;
            // The port's properties, up to the blank line after it: whole numbers and lists say so.
            const std::size_t from = at + std::strlen(expected);
            const std::string properties = info.text.substr(from, info.text.find("\n\n", from) - from);
            const bool whole = c.kind != velmor::hosts::ControlKind::number;
            EXPECT_EQ(properties.find("lv2core#integer") != std::string::npos, whole) << c.key << properties;
            EXPECT_EQ(properties.find("lv2core#enumeration") != std::string::npos,
                      c.kind == velmor::hosts::ControlKind::choice) << c.key << properties;
            // The words of a list, or of a number's 0, as its scale points (which lv2info leaves out).
            const LilvPlugin* plugin = world().plugin(piece);
            ASSERT_NE(plugin, nullptr);
            LilvNode* symbol = lilv_new_string(world().world, c.key);
            LilvScalePoints* points = lilv_port_get_scale_points(plugin, lilv_plugin_get_port_by_symbol(plugin, symbol));
            lilv_node_free(symbol);
            std::map<float, std::string> found, wanted;
            LILV_FOREACH (scale_points, i, points) {
                const LilvScalePoint* point = lilv_scale_points_get(points, i);
                found[lilv_node_as_float(lilv_scale_point_get_value(point))] = lilv_node_as_string(lilv_scale_point_get_label(point));
            }
            lilv_scale_points_free(points);
            for (std::size_t w = 0; w < c.words.size(); ++w) wanted[float(w)] = c.words[w];
            EXPECT_EQ(found, wanted) << c.key;
        }
    }
}

}  // namespace
