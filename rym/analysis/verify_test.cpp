#include <rym/analysis/verify.hpp>

#include <gtest/gtest.h>

TEST(Verify, Placeholder) {}
