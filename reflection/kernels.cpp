// The kernel table and its choice: a row per kernel of ALL_KERNELS, in that order, each with every entry
// point the filter calls through (kernels.h), and the row in force, picked on first use. All rows give the
// same bits; they differ in speed and in the CPUs that have them.
#include "reflection/kernels.h"

#include <atomic>
#include <iterator>

namespace varno {
namespace {

using namespace kernels;

bool always() { return true; }
[[maybe_unused]] bool never() { return false; }

#if VARNO_X86_KERNELS
bool has_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif

// The portable kernel's tap sums: plain C++, or in the WebAssembly build its 128-bit SIMD form.
#if defined(__wasm_simd128__)
constexpr TapSums PORTABLE_TAP_SUMS = wasm_kernel;
#else
constexpr TapSums PORTABLE_TAP_SUMS = portable_kernel;
#endif

// A kernel this build has no code for (the x86 kernels elsewhere), as Highway leaves an empty slot for a
// target it did not compile: named, never supported, never called.
[[maybe_unused]] constexpr KernelRow absent(Kernel id, const char* name) {
    return {id, name, never, nullptr, nullptr, nullptr, nullptr, nullptr};
}

constexpr KernelRow KERNEL_TABLE[] = {
    // id, name, supported: tap sums, output pass (16-bit input); exact sums, exact pass (any float); grid sums
    // (16-bit input, any delays)
    {Kernel::sequential, "sequential", always, plain_tap_sums, plain_output_pass, plain_exact_sums, plain_exact_pass,
     plain_grid_sums},
    {Kernel::portable, "portable", always, PORTABLE_TAP_SUMS, portable_pass, double_lane_sums, double_exact_pass,
     portable_grid_sums},
#if VARNO_X86_KERNELS
    // SSE2 is part of every x86-64; its output passes are the portable ones, which the compiler
    // vectorises for it.
    {Kernel::sse2, "sse2", always, sse2_kernel, portable_pass, double_lane_sums, double_exact_pass,
     portable_grid_sums},
    {Kernel::avx2, "avx2", has_avx2, avx2_kernel, avx2_pass, avx2_exact_sums, avx2_exact_pass, avx2_grid_sums},
    {Kernel::avx512, "avx512", has_avx512, avx512_kernel, avx512_pass, avx512_exact_sums, avx512_exact_pass,
     avx512_grid_sums},
#else
    absent(Kernel::sse2, "sse2"),
    absent(Kernel::avx2, "avx2"),
    absent(Kernel::avx512, "avx512"),
#endif
};

static_assert(std::size(KERNEL_TABLE) == std::size(ALL_KERNELS), "a row per kernel");
static_assert([] {
    for (std::size_t i = 0; i < std::size(ALL_KERNELS); ++i) {
        if (KERNEL_TABLE[i].id != ALL_KERNELS[i] || static_cast<std::size_t>(ALL_KERNELS[i]) != i) return false;
    }
    return true;
}(), "rows in the order of ALL_KERNELS, which is the order of the ids");

const KernelRow& row_of(Kernel kernel) { return KERNEL_TABLE[static_cast<std::size_t>(kernel)]; }

// The row in force. Empty until the first call of kernel_row; an atomic pointer, so a row is read whole
// by any thread, and use_kernel may replace it while another thread filters (that call keeps the row it
// took).
std::atomic<const KernelRow*> chosen{nullptr};

// The last row of the table, the fastest, that this CPU supports; sequential and portable always are.
const KernelRow& fastest_supported() {
    for (auto i = std::size(KERNEL_TABLE); i-- > 0;) {
        if (KERNEL_TABLE[i].supported()) return KERNEL_TABLE[i];
    }
    return row_of(Kernel::portable);
}

}  // namespace

const KernelRow& kernel_row() {
    const KernelRow* row = chosen.load(std::memory_order_acquire);
    if (row == nullptr) [[unlikely]] {
        // The first call: threads that get here together all pick the same row, and a choice that
        // use_kernel made in the meantime stays.
        const KernelRow* fastest = &fastest_supported();
        row = chosen.compare_exchange_strong(row, fastest, std::memory_order_acq_rel) ? fastest : row;
    }
    return *row;
}

const char* kernel_name(Kernel kernel) {
    const auto i = static_cast<std::size_t>(kernel);
    return i < std::size(KERNEL_TABLE) ? KERNEL_TABLE[i].name : "unknown";
}

bool kernel_supported(Kernel kernel) {
    const auto i = static_cast<std::size_t>(kernel);
    return i < std::size(KERNEL_TABLE) && KERNEL_TABLE[i].supported();
}

Kernel active_kernel() { return kernel_row().id; }

bool use_kernel(Kernel kernel) {
    if (!kernel_supported(kernel)) return false;
    chosen.store(&row_of(kernel), std::memory_order_release);
    return true;
}

}  // namespace varno
