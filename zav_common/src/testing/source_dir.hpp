#pragma once

// Tests find their data files under the source tree's root. The root is compiled into one small
// object only (see the top-level CMakeLists.txt), so every other test object is the same in any
// clone and the compiler cache can reuse it; tests include this header through the build.
// (A global name: a namespace `zav::testing` would hide GoogleTest's `testing` inside zav.)

// The source tree's root: ZAV_SOURCE_DIR from the environment when set (ctest sets it),
// else the root this build was configured from.
const char* zav_test_source_dir();

#define ZAV_SOURCE_DIR (::zav_test_source_dir())
