// SPDX-License-Identifier: Apache-2.0
// A build that asks for assertions (EZO_ASSERTIONS, the sanitizer and fuzz
// builds) must have them, Boost's included: that is where an answer that
// trips one is caught.
#include <gtest/gtest.h>

#include <boost/assert.hpp>

namespace {

TEST(Assertions, AreOnWhereTheBuildAsksForThem) {
#ifdef NDEBUG
  EXPECT_FALSE(EZO_ASSERTIONS_WANTED) << "the build asks for assertions, yet NDEBUG is defined";
  GTEST_SKIP() << "this build defines NDEBUG";
#else
  EXPECT_DEATH(BOOST_ASSERT(1 + 1 == 3), "1 \\+ 1 == 3");
#endif
}

}  // namespace
