// The theatre effect as two LV2 plugins, stereo and mono, for lv2apply, ffmpeg, Ardour and any other LV2
// host. A thin front end: every callback goes straight to the plugin core (theatre.h). The bundle's
// manifest.ttl and one .ttl per plugin describe the ports in the core's order.
//
// URIs: urn:varno:theatre-stereo and urn:varno:theatre-mono. The project has no web domain of its own to
// root http URIs in, and a URN names the plugin without pretending to be a page.
#include <lv2/core/lv2.h>

#include <cstddef>

#include "plugins/theatre.h"

namespace {

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const*);

void connect_port(LV2_Handle instance, std::uint32_t port, void* data) {
    varno::connect_theatre_port(*static_cast<varno::Theatre*>(instance), port, data);
}

void activate(LV2_Handle instance) { varno::activate_theatre(*static_cast<varno::Theatre*>(instance)); }

void run(LV2_Handle instance, std::uint32_t count) {
    varno::run_theatre(*static_cast<varno::Theatre*>(instance), count);
}

// Takes back the instance instantiate handed over; the handle frees it on return.
void cleanup(LV2_Handle instance) { const varno::TheatreHandle owned{static_cast<varno::Theatre*>(instance)}; }

const void* extension_data(const char*) { return nullptr; }

constexpr LV2_Descriptor DESCRIPTORS[] = {
    {"urn:varno:theatre-stereo", instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
    {"urn:varno:theatre-mono", instantiate, connect_port, activate, run, nullptr, cleanup, extension_data},
};
constexpr std::size_t CHANNELS[] = {2, 1};
static_assert(std::size(DESCRIPTORS) == std::size(CHANNELS));

LV2_Handle instantiate(const LV2_Descriptor* descriptor, double rate, const char*, const LV2_Feature* const*) {
    const auto index = static_cast<std::size_t>(descriptor - DESCRIPTORS);
    // The host holds the instance until cleanup, which takes it back.
    return varno::create_theatre(CHANNELS[index], rate).release();
}

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
    return index < std::size(DESCRIPTORS) ? &DESCRIPTORS[index] : nullptr;
}
