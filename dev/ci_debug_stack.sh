#!/usr/bin/env bash
# Builds the plugin core and its tests unoptimised (the Debug build type) and runs the small-stack test
# on every kernel the CPU has: an unoptimised build keeps every local in a stack slot of its own, so a
# kernel that fits a 64 KB audio thread when optimised can overflow it here. Only the one test target is
# built, which keeps this step short.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-debug -DCMAKE_BUILD_TYPE=Debug -DVARNO_WERROR=ON >/dev/null
cmake --build build-debug -j2 --target varno_plugin_tests
build-debug/varno_plugin_tests --gtest_filter='PluginCore.RunsOnASmallThreadStack'
