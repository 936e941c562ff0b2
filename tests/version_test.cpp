#include "tovik/version.h"

#include <gtest/gtest.h>

#include <string>

TEST(Version, IsThePackageVersion) { EXPECT_EQ(std::string(tovik::version()), "2.0.0"); }
