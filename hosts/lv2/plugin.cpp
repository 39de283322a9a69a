// The LV2 plugins of velmor.lv2: one for each piece of libvelmor's list, a generator with a
// stereo output, a control port for each value the controls table knows, a seed, a restart and a
// loop toggle, and where the piece takes a sound file, its path as a parameter set through a
// control port of messages (patch:Set).
//
// The audio thread only renders and hands over: every change is read, and any new network set up,
// by the worker (the host's thread for slow work), which sends back either a piece opened anew
// with the edited text or a prepared change of a value heard in play. The piece that plays keeps
// playing until the answer comes; whatever the audio thread lets go of goes back to the worker to
// be freed. One change is out at a time; ports moved meanwhile are taken by the next one.
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosts/lv2/controls.hpp"
#include "hosts/lv2/uris.hpp"
#include "velmor.h"

namespace {

using namespace velmor::hosts;

// What the audio thread sends the worker.
struct Job {
    enum Kind : std::uint32_t { change, close_piece, free_change } kind = change;
    std::uint32_t generation = 0;          // answers to a job of an older generation are dropped
    void* object = nullptr;                // what to free
    std::uint32_t seed = 0;
    bool start_again = false;              // restart, loop, or a new seed
    std::uint32_t count = 0;               // controls whose value changed
    std::array<std::uint16_t, max_controls> control{};
    std::array<float, max_controls> value{};
    std::int32_t path_key = -1;            // into the path keys, with its new path, or none
    std::array<char, max_path> path{};
};

// What the worker sends back.
struct Answer {
    std::uint32_t generation = 0;
    velmor_piece* piece = nullptr;         // the piece opened anew, or
    velmor_change* change = nullptr;       // a change heard in play, or neither
};

struct Retired {
    Job::Kind kind;
    void* object;
};

struct Plugin {
    std::size_t piece_index = 0;
    const char* piece_name = nullptr;
    std::span<const Control> controls;
    double rate = 44100.0;
    LV2_Worker_Schedule* schedule = nullptr;
    LV2_URID urid_params = 0, urid_seed = 0, urid_string = 0, urid_int = 0;
    LV2_URID urid_object = 0, urid_path = 0, urid_urid = 0, urid_set = 0, urid_property = 0, urid_value = 0;
    std::span<const char* const> path_keys;
    std::array<LV2_URID, 4> path_urids{};

    // The audio thread's.
    std::array<float*, 2> out{};
    const float* seed_in = nullptr;
    const float* restart_in = nullptr;
    const float* loop_in = nullptr;
    std::array<const float*, max_controls> control_in{};
    const LV2_Atom_Sequence* messages = nullptr;  // patch:Set of the path keys
    // Paths a host has set that no job has taken yet, by path key.
    std::array<std::array<char, max_path>, 4> pending_path{};
    std::array<bool, 4> path_pending{};
    velmor_piece* playing = nullptr;
    std::array<float, max_controls> applied{};  // the values the playing piece has
    std::uint32_t applied_seed = 1;
    float last_restart = 0.0f;
    bool ended = false;
    bool sounded = false;                  // the playing piece has given a frame: a loop of one
                                           // that gives none would only set it up again and again
    bool busy = false;                     // a job is out
    Job sent;                              // the job out
    // Read by the worker too: an answer to a job of an older generation neither plays nor is kept.
    std::atomic<std::uint32_t> generation{0};
    std::array<Retired, 8> retired{};
    std::size_t retired_count = 0;

    // The worker's, and the state's save, which may run beside it: the text the last answer plays.
    std::mutex text_lock;
    std::string text;
    std::uint32_t text_seed = 1;
};

bool port_seed(const float* port, std::uint32_t& seed) {
    if (!port || !(*port >= 0.0f)) return false;
    seed = std::uint32_t(std::min<double>(std::floor(double(*port) + 0.5), max_seed));
    return true;
}

// The port values standing for the entries of `text`; a control whose entry is missing or not
// its kind keeps what it had.
void values_of_text(Plugin& p, const std::string& text) {
    for (std::size_t i = 0; i < p.controls.size(); ++i)
        if (auto entry = entry_of(text, p.controls[i].key))
            if (auto v = port_value(p.controls[i], *entry)) p.applied[i] = *v;
}

// Reads `values` of the controls into the text (`text` in, edited out); false if one is refused,
// which the piece then plays on without. Sets `rebuild` when one of them needs the piece set up
// again, and gives the last change heard in play.
bool edit(const Plugin& p, std::string& text, const Job& job, bool& rebuild, velmor_change*& live) {
    bool all = true;
    // One entry set into the text: heard in play, or the piece set up again.
    auto set = [&](const char* key, const char* value) {
        velmor_change* change = velmor_prepare(p.piece_name, text.c_str(), key, value, nullptr, 0);
        if (!change) {
            all = false;
            return;
        }
        text = velmor_change_params(change);
        if (velmor_change_live(change)) {
            velmor_change_free(live);
            live = change;
        } else {
            rebuild = true;
            velmor_change_free(change);
        }
    };
    for (std::uint32_t k = 0; k < job.count; ++k) {
        const Control& c = p.controls[job.control[k]];
        set(c.key, entry_text(c, job.value[k]).c_str());
    }
    if (job.path_key >= 0) set(p.path_keys[std::size_t(job.path_key)], job.path.data());
    return all;
}

void retire(Plugin& p, Job::Kind kind, void* object) {
    if (!object) return;
    // A job goes out only once nothing waits here, and its answer retires one thing (a stale
    // answer after a restore one more): the list never holds more than two.
    if (p.retired_count < p.retired.size()) p.retired[p.retired_count++] = {kind, object};
}

void hand_back_retired(Plugin& p) {
    while (p.retired_count > 0) {
        const Retired r = p.retired[p.retired_count - 1];
        Job job;
        job.kind = r.kind;
        job.object = r.object;
        if (p.schedule->schedule_work(p.schedule->handle, sizeof job, &job) != LV2_WORKER_SUCCESS) return;
        --p.retired_count;
    }
}

// The job of what the ports ask for and the playing piece does not have, if anything.
bool wanted_job(Plugin& p, Job& job) {
    job = Job{};
    job.generation = p.generation.load();
    job.seed = p.applied_seed;
    std::uint32_t seed = 0;
    if (port_seed(p.seed_in, seed) && seed != p.applied_seed) {
        job.seed = seed;
        job.start_again = true;
    }
    const float restart = p.restart_in ? *p.restart_in : 0.0f;
    if (restart > 0.5f && !(p.last_restart > 0.5f)) job.start_again = true;
    p.last_restart = restart;
    if (p.ended && p.sounded && p.loop_in && *p.loop_in > 0.5f) job.start_again = true;
    for (std::size_t i = 0; i < p.controls.size(); ++i) {
        const float* port = p.control_in[i];
        if (!port || std::isnan(*port) || *port == p.applied[i]) continue;
        job.control[job.count] = std::uint16_t(i);
        job.value[job.count] = std::clamp(*port, p.controls[i].minimum, p.controls[i].maximum);
        if (job.value[job.count] != p.applied[i]) ++job.count;
    }
    for (std::size_t k = 0; k < p.path_keys.size(); ++k)
        if (p.path_pending[k]) {
            job.path_key = std::int32_t(k);
            job.path = p.pending_path[k];
            break;
        }
    return job.start_again || job.count > 0 || job.path_key >= 0;
}

// The host's patch:Set messages of a path key: the path kept until a job takes it.
void read_messages(Plugin& p) {
    if (!p.messages) return;
    LV2_ATOM_SEQUENCE_FOREACH(p.messages, ev) {
        if (ev->body.type != p.urid_object) continue;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(&ev->body);
        if (object->body.otype != p.urid_set) continue;
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        lv2_atom_object_get(object, p.urid_property, &property, p.urid_value, &value, 0);
        if (!property || property->type != p.urid_urid || !value || value->type != p.urid_path) continue;
        const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
        const char* path = static_cast<const char*>(LV2_ATOM_BODY_CONST(value));
        const std::size_t n = std::min<std::size_t>(value->size, max_path);
        if (n == 0 || path[n - 1] != '\0') continue;  // a path too long for a job, or unterminated
        for (std::size_t k = 0; k < p.path_keys.size(); ++k)
            if (key == p.path_urids[k]) {
                std::memcpy(p.pending_path[k].data(), path, n);
                p.path_pending[k] = true;
            }
    }
}

void took(Plugin& p, const Job& job) {
    for (std::uint32_t k = 0; k < job.count; ++k) p.applied[job.control[k]] = job.value[k];
    p.applied_seed = job.seed;
}

// ---- the plugin's calls -----------------------------------------------------------------------

LV2_Handle instantiate(const LV2_Descriptor* d, double rate, const char*, const LV2_Feature* const* features) {
    if (!(rate >= VELMOR_MIN_RATE && rate <= VELMOR_MAX_RATE)) return nullptr;
    std::size_t index = velmor_piece_count();
    for (std::size_t i = 0; i < velmor_piece_count(); ++i)
        if (plugin_uri(velmor_piece_name(i)) == d->URI) index = i;
    if (index == velmor_piece_count()) return nullptr;
    LV2_URID_Map* map = nullptr;
    LV2_Worker_Schedule* schedule = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) map = static_cast<LV2_URID_Map*>(features[i]->data);
        if (std::strcmp(features[i]->URI, LV2_WORKER__schedule) == 0)
            schedule = static_cast<LV2_Worker_Schedule*>(features[i]->data);
    }
    if (!map || !schedule) return nullptr;
    auto p = std::make_unique<Plugin>();
    p->piece_index = index;
    p->piece_name = velmor_piece_name(index);
    p->controls = controls_of(p->piece_name);
    p->rate = rate;
    p->schedule = schedule;
    p->urid_params = map->map(map->handle, params_uri);
    p->urid_seed = map->map(map->handle, seed_uri);
    p->urid_string = map->map(map->handle, LV2_ATOM__String);
    p->urid_int = map->map(map->handle, LV2_ATOM__Int);
    p->urid_object = map->map(map->handle, LV2_ATOM__Object);
    p->urid_path = map->map(map->handle, LV2_ATOM__Path);
    p->urid_urid = map->map(map->handle, LV2_ATOM__URID);
    p->urid_set = map->map(map->handle, LV2_PATCH__Set);
    p->urid_property = map->map(map->handle, LV2_PATCH__property);
    p->urid_value = map->map(map->handle, LV2_PATCH__value);
    p->path_keys = path_keys_of(p->piece_name);
    if (p->path_keys.size() > p->path_urids.size()) return nullptr;
    for (std::size_t k = 0; k < p->path_keys.size(); ++k)
        p->path_urids[k] = map->map(map->handle, parameter_uri(p->piece_name, p->path_keys[k]).c_str());
    p->playing = velmor_open(p->piece_name, nullptr, p->applied_seed, rate, nullptr, 0);
    if (!p->playing) return nullptr;
    p->text = velmor_params(p->playing);
    values_of_text(*p, p->text);
    return p.release();
}

void connect_port(LV2_Handle h, uint32_t port, void* data) {
    Plugin& p = *static_cast<Plugin*>(h);
    float* f = static_cast<float*>(data);
    switch (port) {
    case out_left: p.out[0] = f; break;
    case out_right: p.out[1] = f; break;
    case seed_port: p.seed_in = f; break;
    case restart_port: p.restart_in = f; break;
    case loop_port: p.loop_in = f; break;
    default:
        if (port - first_control < p.controls.size())
            p.control_in[port - first_control] = f;
        else if (port == first_control + p.controls.size() && !p.path_keys.empty())
            p.messages = static_cast<const LV2_Atom_Sequence*>(data);
    }
}

// Takes what the ports hold at once, where allocating is allowed, so that the first frame is of
// the values the host set before it started the plugin.
void activate(LV2_Handle h) {
    Plugin& p = *static_cast<Plugin*>(h);
    Job job;
    if (!wanted_job(p, job)) return;
    std::lock_guard<std::mutex> hold(p.text_lock);
    std::string text = p.text;
    bool rebuild = false;
    velmor_change* live = nullptr;
    edit(p, text, job, rebuild, live);
    velmor_change_free(live);
    if (velmor_piece* fresh = velmor_open(p.piece_name, text.c_str(), job.seed, p.rate, nullptr, 0)) {
        velmor_close(p.playing);
        p.playing = fresh;
        p.text = text;
        p.text_seed = job.seed;
        p.ended = false;
        p.sounded = false;
    }
    took(p, job);
}

void run(LV2_Handle h, uint32_t frames) {
    Plugin& p = *static_cast<Plugin*>(h);
    hand_back_retired(p);
    read_messages(p);
    for (uint32_t done = 0; done < frames;) {
        const uint32_t ask = std::min<uint32_t>(frames - done, VELMOR_MAX_FRAMES);
        long got = p.ended ? 0 : velmor_render(p.playing, p.out[0] + done, p.out[1] + done, ask);
        if (got > 0) p.sounded = true;
        if (got < long(ask)) {
            const uint32_t from = done + uint32_t(std::max(got, 0L));
            std::fill(p.out[0] + from, p.out[0] + frames, 0.0f);
            std::fill(p.out[1] + from, p.out[1] + frames, 0.0f);
            p.ended = true;
            break;
        }
        done += ask;
    }
    // After the block, so that a piece that has just ended starts again from the next when it loops.
    if (!p.busy && p.retired_count == 0) {
        Job job;
        if (wanted_job(p, job) && p.schedule->schedule_work(p.schedule->handle, sizeof job, &job) == LV2_WORKER_SUCCESS) {
            p.sent = job;
            p.busy = true;
            if (job.path_key >= 0) p.path_pending[std::size_t(job.path_key)] = false;
        }
    }
}

void cleanup(LV2_Handle h) {
    Plugin* p = static_cast<Plugin*>(h);
    for (std::size_t i = 0; i < p->retired_count; ++i)
        if (p->retired[i].kind == Job::close_piece)
            velmor_close(static_cast<velmor_piece*>(p->retired[i].object));
        else
            velmor_change_free(static_cast<velmor_change*>(p->retired[i].object));
    velmor_close(p->playing);
    delete p;
}

// ---- the worker ---------------------------------------------------------------------------------

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                       uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(h);
    if (size != sizeof(Job)) return LV2_WORKER_ERR_UNKNOWN;
    Job job;
    std::memcpy(&job, data, sizeof job);
    if (job.kind == Job::close_piece) {
        velmor_close(static_cast<velmor_piece*>(job.object));
        return LV2_WORKER_SUCCESS;
    }
    if (job.kind == Job::free_change) {
        velmor_change_free(static_cast<velmor_change*>(job.object));
        return LV2_WORKER_SUCCESS;
    }
    std::string text;
    {
        std::lock_guard<std::mutex> hold(p.text_lock);
        text = p.text;
    }
    bool rebuild = job.start_again;
    velmor_change* live = nullptr;
    edit(p, text, job, rebuild, live);
    Answer answer;
    answer.generation = job.generation;
    if (rebuild) {
        velmor_change_free(live);
        answer.piece = velmor_open(p.piece_name, text.c_str(), job.seed, p.rate, nullptr, 0);
    } else {
        answer.change = live;
    }
    if ((answer.piece || answer.change) && job.generation == p.generation.load()) {
        std::lock_guard<std::mutex> hold(p.text_lock);
        p.text = text;
        p.text_seed = job.seed;
    }
    if (respond(handle, sizeof answer, &answer) != LV2_WORKER_SUCCESS) {
        velmor_close(answer.piece);
        velmor_change_free(answer.change);
    }
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void* data) {
    Plugin& p = *static_cast<Plugin*>(h);
    if (size != sizeof(Answer)) return LV2_WORKER_ERR_UNKNOWN;
    Answer answer;
    std::memcpy(&answer, data, sizeof answer);
    if (answer.generation != p.generation) {
        retire(p, Job::close_piece, answer.piece);
        retire(p, Job::free_change, answer.change);
        return LV2_WORKER_SUCCESS;
    }
    if (answer.piece) {
        retire(p, Job::close_piece, p.playing);
        p.playing = answer.piece;
        p.ended = false;
        p.sounded = false;
    } else if (answer.change) {
        velmor_apply(p.playing, answer.change);
        retire(p, Job::free_change, answer.change);
    }
    took(p, p.sent);
    p.busy = false;
    return LV2_WORKER_SUCCESS;
}

// ---- the state --------------------------------------------------------------------------------

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle, uint32_t,
                      const LV2_Feature* const*) {
    Plugin& p = *static_cast<Plugin*>(h);
    std::string text;
    std::uint32_t seed = 0;
    {
        std::lock_guard<std::mutex> hold(p.text_lock);
        text = p.text;
        seed = p.text_seed;
    }
    const std::int32_t seed_value = std::int32_t(seed);
    // Not portable: the text may name a sound file by its path on this machine.
    const uint32_t flags = LV2_STATE_IS_POD;
    LV2_State_Status s = store(handle, p.urid_params, text.c_str(), text.size() + 1, p.urid_string, flags);
    if (s != LV2_STATE_SUCCESS) return s;
    return store(handle, p.urid_seed, &seed_value, sizeof seed_value, p.urid_int, flags);
}

LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, uint32_t,
                         const LV2_Feature* const*) {
    Plugin& p = *static_cast<Plugin*>(h);
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void* text = retrieve(handle, p.urid_params, &size, &type, &flags);
    if (!text || type != p.urid_string || size == 0 || static_cast<const char*>(text)[size - 1] != '\0')
        return LV2_STATE_ERR_NO_PROPERTY;
    std::uint32_t seed = p.applied_seed;
    if (const void* s = retrieve(handle, p.urid_seed, &size, &type, &flags); s && type == p.urid_int && size == 4) {
        std::int32_t v = 0;
        std::memcpy(&v, s, sizeof v);
        seed = std::uint32_t(std::clamp<std::int64_t>(v, 0, max_seed));
    }
    velmor_piece* fresh = velmor_open(p.piece_name, static_cast<const char*>(text), seed, p.rate, nullptr, 0);
    if (!fresh) return LV2_STATE_ERR_UNKNOWN;
    velmor_close(p.playing);
    p.playing = fresh;
    p.ended = false;
    p.sounded = false;
    // An answer still on its way is of the state before.
    ++p.generation;
    p.busy = false;
    std::lock_guard<std::mutex> hold(p.text_lock);
    p.text = velmor_params(fresh);
    p.text_seed = seed;
    values_of_text(p, p.text);
    p.applied_seed = seed;
    return LV2_STATE_SUCCESS;
}

const void* extension_data(const char* uri) {
    static const LV2_Worker_Interface worker = {work, work_response, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
    if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
    return nullptr;
}

// A descriptor for each piece, made the first time a host asks; the URIs live as long as the
// module.
struct Descriptors {
    std::vector<std::string> uris;
    std::vector<LV2_Descriptor> list;
    Descriptors() {
        const std::size_t n = velmor_piece_count();
        uris.reserve(n);
        for (std::size_t i = 0; i < n; ++i) uris.push_back(plugin_uri(velmor_piece_name(i)));
        for (const std::string& uri : uris)
            list.push_back({uri.c_str(), instantiate, connect_port, activate, run, nullptr, cleanup, extension_data});
    }
};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    static const Descriptors descriptors;
    return index < descriptors.list.size() ? &descriptors.list[index] : nullptr;
}
