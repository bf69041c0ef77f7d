// Precompiled once per test executable (ds_test in cmake/ds.cmake): the heavy headers nearly
// every test file includes. Each test file still includes what it uses; this only makes those
// includes cheap. Only third-party and standard headers belong here: a project header would make
// every test rebuild whenever it changes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
