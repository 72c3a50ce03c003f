// The theatre effect as two LADSPA plugins, stereo and mono, for sox, ffmpeg, Audacity, Ardour and any
// other LADSPA host. A thin front end: every callback goes straight to the plugin core (theatre.h).
//
// Unique IDs 4931 (stereo) and 4932 (mono), labels theatre_stereo and theatre_mono, in the module
// varno.so. LADSPA's central ID registry takes no new entries; hosts such as sox and ffmpeg find a plugin
// by its label, and the IDs only have to differ from those of the other plugins a host loads.
#include <ladspa.h>

#include <array>
#include <cstddef>

#include "plugins/theatre.h"

namespace {

struct Plugin {
    unsigned long id;
    const char* label;
    const char* name;
    std::size_t channels;
};

constexpr Plugin PLUGINS[] = {
    {4931, "theatre_stereo", "VARNO theatre reflections, stereo (LADSPA)", 2},
    {4932, "theatre_mono", "VARNO theatre reflections, mono (LADSPA)", 1},
};
constexpr std::size_t PLUGIN_COUNT = std::size(PLUGINS);
constexpr std::size_t MOST_PORTS = std::size(varno::STEREO_PORTS);

LADSPA_Handle instantiate(const LADSPA_Descriptor* descriptor, unsigned long rate) {
    const auto* plugin = static_cast<const Plugin*>(descriptor->ImplementationData);
    // The host holds the instance until cleanup, which takes it back.
    return varno::create_theatre(plugin->channels, static_cast<double>(rate)).release();
}

void connect_port(LADSPA_Handle instance, unsigned long port, LADSPA_Data* data) {
    varno::connect_theatre_port(*static_cast<varno::Theatre*>(instance), static_cast<std::uint32_t>(port), data);
}

void activate(LADSPA_Handle instance) { varno::activate_theatre(*static_cast<varno::Theatre*>(instance)); }

void run(LADSPA_Handle instance, unsigned long count) {
    varno::run_theatre(*static_cast<varno::Theatre*>(instance), static_cast<std::size_t>(count));
}

// Takes back the instance instantiate handed over; the handle frees it on return.
void cleanup(LADSPA_Handle instance) { const varno::TheatreHandle owned{static_cast<varno::Theatre*>(instance)}; }

// The descriptor of one plugin and the port tables it points into, filled once from the core's port list.
struct Entry {
    LADSPA_Descriptor descriptor;
    std::array<LADSPA_PortDescriptor, MOST_PORTS> kinds;
    std::array<const char*, MOST_PORTS> names;
    std::array<LADSPA_PortRangeHint, MOST_PORTS> hints;
};

void describe(Entry& entry, const Plugin& plugin) {
    const auto ports = varno::theatre_ports(plugin.channels);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        entry.names[i] = ports[i].name;
        entry.hints[i] = {0, 0.0f, 0.0f};
        switch (ports[i].role) {
            case varno::PortRole::audio_in:
                entry.kinds[i] = LADSPA_PORT_INPUT | LADSPA_PORT_AUDIO;
                break;
            case varno::PortRole::audio_out:
                entry.kinds[i] = LADSPA_PORT_OUTPUT | LADSPA_PORT_AUDIO;
                break;
            case varno::PortRole::gain:
                entry.kinds[i] = LADSPA_PORT_INPUT | LADSPA_PORT_CONTROL;
                // The middle of the range is the core's default gain.
                static_assert((varno::GAIN_MINIMUM + varno::GAIN_MAXIMUM) / 2 == varno::GAIN_DEFAULT);
                entry.hints[i] = {LADSPA_HINT_BOUNDED_BELOW | LADSPA_HINT_BOUNDED_ABOVE | LADSPA_HINT_DEFAULT_MIDDLE,
                                  varno::GAIN_MINIMUM, varno::GAIN_MAXIMUM};
                break;
        }
    }
    LADSPA_Descriptor& d = entry.descriptor;
    d.UniqueID = plugin.id;
    d.Label = plugin.label;
    d.Properties = LADSPA_PROPERTY_HARD_RT_CAPABLE;
    d.Name = plugin.name;
    // LADSPA has no version field: hosts show Maker and Copyright, so the maintainer carries the version,
    // and Copyright names the license, as LADSPA plugins do. The category is in varno.rdf (LRDF).
    d.Maker = "VARNO maintainers (version " VARNO_VERSION ")";
    d.Copyright = "ISC";
    d.PortCount = ports.size();
    d.PortDescriptors = entry.kinds.data();
    d.PortNames = entry.names.data();
    d.PortRangeHints = entry.hints.data();
    d.ImplementationData = const_cast<Plugin*>(&plugin);
    d.instantiate = instantiate;
    d.connect_port = connect_port;
    d.activate = activate;
    d.run = run;
    d.run_adding = nullptr;
    d.set_run_adding_gain = nullptr;
    d.deactivate = nullptr;
    d.cleanup = cleanup;
}

// Filled on first use; a function-local static is initialised once even if two threads ask at once.
const std::array<Entry, PLUGIN_COUNT>& entries() {
    static const std::array<Entry, PLUGIN_COUNT> all = [] {
        std::array<Entry, PLUGIN_COUNT> made{};
        for (std::size_t i = 0; i < PLUGIN_COUNT; ++i) describe(made[i], PLUGINS[i]);
        return made;
    }();
    return all;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const LADSPA_Descriptor* ladspa_descriptor(unsigned long index) {
    return index < PLUGIN_COUNT ? &entries()[index].descriptor : nullptr;
}
