// How long one run() of each plugin of velmor.lv2 takes at 256 frames, the shipped values and seed
// 1, over 10,000 calls, against the 5.8 ms that 256 frames last at 44100 Hz: the median and the
// worst call. A program to run by hand (it measures this machine), not a test.
//   velmor_lv2_timing [BUNDLE_DIR] [CALLS]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosts/lv2/uris.hpp"
#include "velmor.h"

namespace {

std::vector<std::string> names{""};

LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
    for (std::size_t i = 1; i < names.size(); ++i)
        if (names[i] == uri) return LV2_URID(i);
    names.emplace_back(uri);
    return LV2_URID(names.size() - 1);
}

// No value moves while it is timed: a job would be a fault.
LV2_Worker_Status no_jobs(LV2_Worker_Schedule_Handle, uint32_t, const void*) {
    std::fprintf(stderr, "the plugin asked its worker for something\n");
    return LV2_WORKER_ERR_UNKNOWN;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string bundle = argc > 1 ? argv[1] : VELMOR_LV2_BUNDLE;
    const int calls = argc > 2 ? std::atoi(argv[2]) : 10000;
    constexpr uint32_t frames = 256;
    const double budget_ms = 1000.0 * frames / 44100.0;
    LilvWorld* world = lilv_world_new();
    LilvNode* bundle_uri = lilv_new_file_uri(world, nullptr, (bundle + "/").c_str());
    lilv_world_load_bundle(world, bundle_uri);
    LV2_URID_Map map{nullptr, map_uri};
    LV2_Worker_Schedule schedule{nullptr, no_jobs};
    LV2_Feature map_feature{LV2_URID__map, &map}, schedule_feature{LV2_WORKER__schedule, &schedule};
    const LV2_Feature* features[] = {&map_feature, &schedule_feature, nullptr};
    int status = 0;
    for (std::size_t i = 0; i < velmor_piece_count(); ++i) {
        LilvNode* uri = lilv_new_uri(world, velmor::hosts::plugin_uri(velmor_piece_name(i)).c_str());
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
        lilv_node_free(uri);
        LilvInstance* instance = plugin ? lilv_plugin_instantiate(plugin, 44100.0, features) : nullptr;
        if (!instance) {
            std::fprintf(stderr, "%s: no plugin instance\n", velmor_piece_name(i));
            status = 1;
            continue;
        }
        const uint32_t ports = lilv_plugin_get_num_ports(plugin);
        std::vector<float> values(ports), left(frames), right(frames);
        lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, values.data());
        // The control ports at their defaults; a control port of messages gets an empty sequence.
        LilvNode* control = lilv_new_uri(world, LV2_CORE__ControlPort);
        LV2_Atom_Sequence no_messages{{sizeof(LV2_Atom_Sequence_Body), map_uri(nullptr, LV2_ATOM__Sequence)}, {0, 0}};
        for (uint32_t p = 2; p < ports; ++p)
            if (lilv_port_is_a(plugin, lilv_plugin_get_port_by_index(plugin, p), control))
                lilv_instance_connect_port(instance, p, &values[p]);
            else
                lilv_instance_connect_port(instance, p, &no_messages);
        lilv_node_free(control);
        lilv_instance_connect_port(instance, 0, left.data());
        lilv_instance_connect_port(instance, 1, right.data());
        lilv_instance_activate(instance);
        std::vector<double> ms(static_cast<std::size_t>(calls));
        for (double& t : ms) {
            const auto start = std::chrono::steady_clock::now();
            lilv_instance_run(instance, frames);
            t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        }
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
        std::sort(ms.begin(), ms.end());
        std::printf("%-9s run() of %u frames over %d calls: median %.4f ms, worst %.4f ms (%.1f%% of the %.2f ms budget)\n",
                    velmor_piece_name(i), frames, calls, ms[ms.size() / 2], ms.back(), 100.0 * ms.back() / budget_ms,
                    budget_ms);
    }
    lilv_node_free(bundle_uri);
    lilv_world_free(world);
    return status;
}
