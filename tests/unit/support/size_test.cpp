/*
 * Checks that conversion to 16-bit and 32-bit unsigned sizes accepts the largest value that fits
 * and refuses the next one and negatives, naming the number.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "support/size.hpp"

namespace qs = quorvantis::support;

TEST(SizeConversion, Bounds) {
  EXPECT_EQ(qs::ToUint16Size(0).value(), 0);
  EXPECT_EQ(qs::ToUint16Size(65535).value(), 65535);
  // Cut to 16 bits, 65536 would become 0.
  EXPECT_EQ(qs::ToUint16Size(65536).error().message(), "value exceeds uint16 range: 65536");
  EXPECT_EQ(qs::ToUint16Size(-1).error().message(), "value exceeds uint16 range: -1");

  EXPECT_EQ(qs::ToUint32Size(4294967295).value(), 4294967295u);
  EXPECT_EQ(qs::ToUint32Size(4294967296).error().message(),
            "value exceeds uint32 range: 4294967296");
  // The low 32 bits of INT64_MIN are zero, so a bare cast would also yield 0.
  EXPECT_EQ(qs::ToUint32Size(INT64_MIN).error().message(),
            "value exceeds uint32 range: -9223372036854775808");
}
