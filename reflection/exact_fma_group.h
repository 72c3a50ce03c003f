// The loops of the exact filter's fused-multiply-add kernels, written once for every vector width. There
// is no include guard: exact_x86.cpp includes this once per CPU level, inside that level's target region
// and namespace and after its Lanes, the register type, width and the few operations in which the
// instruction sets differ; every function here is then built for that level (as Highway's per-target
// re-inclusion does). The argument for the steps and the screen is at the top of exact_x86.cpp.

// One tap step of Lanes::WIDTH * V lanes: acc = F(R(acc + past * c)) in every lane read. With QUICK the
// common path runs the quick test (Lanes::quick_clear, a superset of the screen's picks) and the second
// stage still looks at the full screen; returns true when the quick test fired and the full screen picked
// no lane (a false alarm, as in silence, where y = r = 0).
template <std::size_t V, bool MASKED, bool QUICK>
[[gnu::always_inline]] inline bool tap_step(const float* past, float coefficient, Lanes::Floats (&acc)[V],
                                            const Lanes::Screen& k, Lanes::Mask lanes) {
    using Floats = Lanes::Floats;
    constexpr std::size_t W = Lanes::WIDTH;
    const Floats c = Lanes::set1(coefficient);
    Floats y[V];
    // The quick test gathers the lanes it cleared, the full screen the smallest screen word; only one of
    // the two is used.
    Lanes::Clear clear = Lanes::all_clear();
    Lanes::Hits hits = Lanes::no_hits();
    for (std::size_t v = 0; v < V; ++v) {
        const Floats in = Lanes::load<MASKED>(past + W * v, lanes);
        y[v] = Lanes::fmadd(in, c, acc[v]);
        const Floats r = Lanes::fmadd(in, c, Lanes::sub(acc[v], y[v]));
        if constexpr (QUICK) clear = Lanes::quick_clear(k, clear, y[v], r);
        else hits = Lanes::add_hits(k, hits, y[v], r);
    }
    const bool fired = QUICK ? Lanes::any_unclear(clear) : Lanes::any(hits);
    bool picked_any = false;
    if (fired) [[unlikely]] {
        // Unrolled, so that the accumulators and results stay in registers on the common path too.
#pragma GCC unroll 16
        for (std::size_t v = 0; v < V; ++v) {
            Floats in = Lanes::load<MASKED>(past + W * v, lanes);
            Floats a = acc[v];
            Floats b = y[v];
            // The steps are computed again here: without the barrier the compiler keeps d, r and the
            // screen words of every register from the common path, spilling them at every tap.
            asm("" : "+v"(in), "+v"(a), "+v"(b));
            const Floats d = Lanes::sub(a, b);
            const Floats r = Lanes::fmadd(in, c, d);
            const Lanes::Picked picked = Lanes::screen(k, b, r);
            if constexpr (QUICK) {
                if (!Lanes::picks(picked)) continue;
                picked_any = true;
            }
            const Floats t = Lanes::fmadd(in, c, Lanes::sub(d, r));
            if (!Lanes::untied(picked, t)) continue;
            y[v] = Lanes::exact(a, in, coefficient);
            VARNO_COUNT_SCREEN(settled_registers, 1);
        }
    }
    for (std::size_t v = 0; v < V; ++v) acc[v] = y[v];
    return fired && !picked_any;
}

// After this many false alarms of the quick test in a group (silence: every tap is one), the group's
// remaining taps run with the full screen in the common path.
constexpr int QUICK_ALARMS = 2;

// One group of Lanes::WIDTH * V tap sums; with MASKED, V is 1 and only the lanes in `lanes` are read and
// written.
template <std::size_t V, bool MASKED>
[[gnu::always_inline]] inline void fma_group(const float* x, float* sums, const TapDelays& delays,
                                             Lanes::Mask lanes) {
    using Floats = Lanes::Floats;
    constexpr std::size_t W = Lanes::WIDTH;
    const Lanes::Screen k = Lanes::screen_constants();
    Floats acc[V];
    {
        const float* past = x - delays[0];
        const Floats c = Lanes::set1(REFLECTION_COEFFICIENTS[0]);
        for (std::size_t v = 0; v < V; ++v) acc[v] = Lanes::mul(Lanes::load<MASKED>(past + W * v, lanes), c);
    }
    std::size_t tap = 1;
    if constexpr (Lanes::QUICK) {
        int alarms = 0;
        while (tap < TAP_COUNT && alarms < QUICK_ALARMS) {
            alarms += tap_step<V, MASKED, true>(x - delays[tap], REFLECTION_COEFFICIENTS[tap], acc, k, lanes) ? 1 : 0;
            ++tap;
        }
    }
    for (; tap < TAP_COUNT; ++tap) {
        tap_step<V, MASKED, false>(x - delays[tap], REFLECTION_COEFFICIENTS[tap], acc, k, lanes);
    }
    VARNO_COUNT_SCREEN(tap_registers, V * (TAP_COUNT - 1));
    for (std::size_t v = 0; v < V; ++v) Lanes::store<MASKED>(sums + W * v, lanes, acc[v]);
}

// sums[n] for n < count: groups of Lanes::WIDE registers (after a guard trip, TRIP_PAUSE of them in the
// double form), then groups of Lanes::MIDDLE registers where the level has them, then single registers,
// then one masked register, so there is no scalar tail. Every group's flags go through guard_group.
[[gnu::always_inline]] inline void fma_sums(const float* x, float* sums, std::size_t count,
                                            const TapDelays& delays) {
    constexpr std::size_t W = Lanes::WIDTH;
    constexpr std::size_t GROUP = W * Lanes::WIDE;
    int pause = 0;
    std::size_t n = 0;
    for (; n + GROUP <= count; n += GROUP) {
        if (pause > 0) {
            --pause;
            double_lane_sums(x + n, sums + n, GROUP, delays);
            continue;
        }
        fma_group<Lanes::WIDE, false>(x + n, sums + n, delays, Lanes::every_lane());
        guard_group(x + n, sums + n, GROUP, delays, pause);
    }
    if constexpr (Lanes::MIDDLE > 0) {
        constexpr std::size_t MIDDLE_GROUP = W * Lanes::MIDDLE;
        for (; n + MIDDLE_GROUP <= count; n += MIDDLE_GROUP) {
            fma_group<Lanes::MIDDLE, false>(x + n, sums + n, delays, Lanes::every_lane());
            guard_group(x + n, sums + n, MIDDLE_GROUP, delays, pause);
        }
    }
    for (; n + W <= count; n += W) {
        fma_group<1, false>(x + n, sums + n, delays, Lanes::every_lane());
        guard_group(x + n, sums + n, W, delays, pause);
    }
    if (n < count) {
        fma_group<1, true>(x + n, sums + n, delays, Lanes::first(count - n));
        guard_group(x + n, sums + n, count - n, delays, pause);
    }
}
