// The per-channel filtering of layouts other than the canonical one, on the calling thread and one
// helper thread. See layout_filter.h.
#include "wav/layout_filter.h"

#include <pthread.h>
#include <sched.h>

#include <new>
#include <semaphore>

#include "riff/chunks.h"
#include "riff/samples.h"
#include "wav/layout.h"
#include "wav/stop.h"

namespace varno {

static_assert(LOWEST_RATE == MINIMUM_RATE && HIGHEST_RATE == MAXIMUM_RATE,
              "the walker accepts the rates the any-rate channel takes");

namespace {

// A piece holds about four blocks of the canonical path (a whole number of frames), so a file of many
// channels reads and writes in records of a like size. Four, not one: handing a piece to the helper costs
// tens of microseconds when its processor has gone idle meanwhile (a 24-bit stereo 48 kHz file of ten
// minutes took 0.51 s in pieces of one block, 0.41 s in pieces of four).
constexpr std::size_t BLOCKS_PER_PIECE = 4;
constexpr std::size_t PIECE_BYTES = BLOCKS_PER_PIECE * BLOCK_BYTES;
constexpr std::size_t MOST_PIECE_FRAMES = BLOCKS_PER_PIECE * CHANNEL_PIECE;

// Decodes and filters channels [first, end) of the piece in filter.input; adds the limiter's
// replacements to limited. Each channel's state, input and output floats are its own, so two threads
// may run this at once on disjoint channels; both only read filter.input.
void filter_channels(LayoutFilter& filter, std::size_t first, std::size_t end, std::size_t frames, float gain,
                     std::size_t& limited) {
    for (std::size_t c = first; c < end; ++c) {
        decode_channel(filter.layout, filter.input.get(), frames, c, filter.inputs[c]);
        // The channel takes at most CHANNEL_PIECE frames at a time.
        for (std::size_t done = 0; done < frames; done += CHANNEL_PIECE) {
            const std::size_t n = frames - done < CHANNEL_PIECE ? frames - done : CHANNEL_PIECE;
            take_channel_inputs(filter.shape, filter.channels[c], filter.inputs[c] + done, n);
            filter_channel_inputs(filter.shape, filter.channels[c], filter.outputs[c] + done, n, gain, &limited);
        }
    }
}

// How many processors this process may run on (its affinity, as taskset sets it).
int usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

}  // namespace

// One piece's work for the helper, handed over through two semaphores: the caller fills in frames and
// gain and releases start; the helper filters its channels and releases done. The release and the
// acquire order the piece's data between the threads.
struct ChannelHelper {
    pthread_t thread{};
    LayoutFilter* filter = nullptr;
    std::binary_semaphore start{0};
    std::binary_semaphore done{0};
    std::size_t frames = 0;
    float gain = 0.0f;
    bool end = false;          // set before the last start: the helper returns
    std::size_t limited = 0;   // the limiter's replacements in the helper's channels of the piece
};

namespace {

extern "C" void* run_channel_helper(void* argument) {
    ChannelHelper& helper = *static_cast<ChannelHelper*>(argument);
    LayoutFilter& filter = *helper.filter;
    for (;;) {
        helper.start.acquire();
        if (helper.end) return nullptr;
        helper.limited = 0;
        filter_channels(filter, filter.own_channels, filter.layout.channels, helper.frames, helper.gain,
                        helper.limited);
        helper.done.release();
    }
}

// Starts the helper for the channels above filter.own_channels; null when it cannot be started.
ChannelHelper* start_channel_helper(LayoutFilter& filter) {
    ChannelHelper* helper = new (std::nothrow) ChannelHelper;
    if (helper == nullptr) return nullptr;
    helper->filter = &filter;
    sigset_t before;
    block_stop_signals(before);
    const int started = pthread_create(&helper->thread, nullptr, run_channel_helper, helper);
    restore_signal_mask(before);
    if (started != 0) {
        delete helper;
        return nullptr;
    }
    return helper;
}

}  // namespace

void ChannelHelperEnd::operator()(ChannelHelper* helper) const {
    helper->end = true;
    helper->start.release();
    pthread_join(helper->thread, nullptr);  // cannot fail: the thread is joinable and not this one
    delete helper;
}

bool set_up_layout_filter(LayoutFilter& filter, const WavLayout& layout) {
    filter.helper.reset();
    filter.layout = layout;
    if (!shape_channels(static_cast<double>(layout.rate), filter.shape)) return false;
    const std::size_t frame = bytes_per_frame(layout);
    const std::size_t fit = PIECE_BYTES / frame;
    filter.piece_frames = fit == 0 ? 1 : (fit < MOST_PIECE_FRAMES ? fit : MOST_PIECE_FRAMES);
    filter.piece_bytes = filter.piece_frames * frame;
    const std::size_t channels = layout.channels;
    const std::size_t per_channel = filter.shape.history_length + 2 * filter.piece_frames;
    filter.input.reset(new (std::nothrow) std::uint8_t[filter.piece_bytes]);
    filter.output.reset(new (std::nothrow) std::uint8_t[filter.piece_bytes]);
    filter.channels.reset(new (std::nothrow) ReflectionChannel[channels]);
    filter.floats.reset(new (std::nothrow) float[channels * per_channel]);
    filter.inputs.reset(new (std::nothrow) float*[channels]);
    filter.outputs.reset(new (std::nothrow) float*[channels]);
    if (!filter.input || !filter.output || !filter.channels || !filter.floats || !filter.inputs || !filter.outputs) {
        return false;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        float* base = filter.floats.get() + c * per_channel;
        filter.channels[c].history = base;
        filter.inputs[c] = base + filter.shape.history_length;
        filter.outputs[c] = filter.inputs[c] + filter.piece_frames;
        reset_channel(filter.shape, filter.channels[c]);
    }
    // The caller also reads, encodes and writes, so it keeps the smaller half of an odd count.
    filter.own_channels = channels;
    if (channels >= 2 && usable_processors() >= 2) {
        filter.own_channels = channels / 2;
        filter.helper.reset(start_channel_helper(filter));
        if (!filter.helper) filter.own_channels = channels;
    }
    return true;
}

std::size_t filter_layout_frames(LayoutFilter& filter, std::size_t frames, float gain) {
    std::size_t limited = 0;
    ChannelHelper* helper = filter.helper.get();
    if (helper != nullptr) {
        helper->frames = frames;
        helper->gain = gain;
        helper->start.release();
    }
    filter_channels(filter, 0, filter.own_channels, frames, gain, limited);
    if (helper != nullptr) {
        helper->done.acquire();
        limited += helper->limited;
    }
    encode_frames(filter.layout, filter.outputs.get(), frames, filter.output.get());
    return limited;
}

}  // namespace varno
