// One process configuration for every test of this suite.
#include <gtest/gtest.h>

#include "write_test_support.h"

namespace {

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConfiguredEnvironment);

}  // namespace
