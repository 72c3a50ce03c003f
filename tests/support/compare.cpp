// The float comparisons of compare.h.
#include "tests/support/compare.h"

#include <gtest/gtest.h>

#include <cmath>

namespace testing_support {
namespace {

// Up to five mismatches are reported one by one; the count says how many there were in all.
template <typename Same>
void expect_all_same(const std::vector<float>& want, const std::vector<float>& got, const char* what, Same same) {
    // ASSERT_EQ returns from this helper when the sizes differ, so the loop below never reads past
    // the shorter vector.
    ASSERT_EQ(want.size(), got.size()) << (what != nullptr ? what : "");
    std::size_t mismatches = 0;
    for (std::size_t n = 0; n < want.size(); ++n) {
        // The && short-circuit still counts every mismatch but prints only the first five; eight
        // mismatches give five messages and a final count of 8.
        if (!same(want[n], got[n]) && ++mismatches <= 5) {
            // Each value is printed as a hex float and as its raw bits, so +0 against -0, or two
            // NaNs with different payloads, show visibly different numbers.
            ADD_FAILURE() << (what != nullptr ? what : "") << (what != nullptr ? ": " : "") << "sample " << n
                          << " want " << std::hexfloat << want[n] << " (0x" << std::hex << bits(want[n]) << ") got "
                          << std::hexfloat << got[n] << " (0x" << std::hex << bits(got[n]) << ")";
        }
    }
    EXPECT_EQ(mismatches, 0u) << (what != nullptr ? what : "");
}

}  // namespace

bool same_or_both_nan(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

void expect_same_bits(const std::vector<float>& want, const std::vector<float>& got, const char* what) {
    expect_all_same(want, got, what, [](float a, float b) { return bits(a) == bits(b); });
}

void expect_same_or_both_nan(const std::vector<float>& want, const std::vector<float>& got) {
    expect_all_same(want, got, nullptr, same_or_both_nan);
}

}  // namespace testing_support
