/*
 * Settles the root on the first call and keeps that answer; an empty ZAV_SOURCE_DIR counts as
 * unset.
 */
#include "testing/source_dir.hpp"

#include <cstdlib>

const char* zav_test_source_dir() {
    static const char* const root = [] {
        const char* from_env = std::getenv("ZAV_SOURCE_DIR");
        return from_env && *from_env ? from_env : ZAV_CONFIGURED_SOURCE_DIR;
    }();
    return root;
}
