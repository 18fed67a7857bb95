#pragma once
// Whether this test program was built under AddressSanitizer or
// ThreadSanitizer: such a build cannot run under an address-space limit and
// takes several times as long, so some tests run less of their work there.

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace test_support
