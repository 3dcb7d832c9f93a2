// The headers nearly every test file includes, compiled once for all the
// test programs (they are its precompiled header): GoogleTest, the
// standard library parts tests use most, and the test helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_util.hpp"
