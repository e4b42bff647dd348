#pragma once
// Tests whose own process reaches the simulated module: umockdev's preload
// library (set by CTest) must have been loaded into it.

#include "sim/audiodevice.h"

#include <gtest/gtest.h>

#define REQUIRE_TESTBED()                                                                                              \
    if (!InUmockdevEnvironment()) GTEST_SKIP() << "run through CTest: needs umockdev's preload library"
