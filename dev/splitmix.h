// splitmix64: a small generator whose sequence is fixed by its definition, the same on every platform
// and with every standard library (unlike std:: distributions), for synthetic material and test cases
// that must not change from one machine to the next.
#pragma once

#include <cstdint>

struct SplitMix64 {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
};
