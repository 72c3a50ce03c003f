// varno::bit_cast: a value's bits read as another type of the same size, for the tap table's exact
// coefficient patterns and the exact steps' bit work. The standard library's std::bit_cast is missing from
// the libc++ of some toolchains the filter is built with (the WebAssembly build's among them), while the
// compilers themselves all have the builtin it rests on, so this one form serves every build.
#pragma once

#include <type_traits>

namespace varno {

template <class To, class From>
    requires(sizeof(To) == sizeof(From) && std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>)
constexpr To bit_cast(const From& from) noexcept {
    return __builtin_bit_cast(To, from);
}

}  // namespace varno
