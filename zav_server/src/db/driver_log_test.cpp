/*
 * Logs through the driver's own API and checks the captured lines, level names included.
 */
#include "db/driver_log.hpp"

#include "log/log_capture.hpp"

#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

namespace {

TEST(DriverLog, GoesThroughOurLoggingWithItsLevel) {
    zav::db::route_driver_log();
    zav::log::testing::LogCapture capture("mongoc");
    // The driver expands the format itself, so the handler receives finished text.
    mongoc_log(MONGOC_LOG_LEVEL_DEBUG, "monitor", "no server at %s", "127.0.0.1:1");
    mongoc_log(MONGOC_LOG_LEVEL_WARNING, "client", "slow");
    // CRITICAL shares the error level, hence ERROR below.
    mongoc_log(MONGOC_LOG_LEVEL_CRITICAL, "cluster", "lost");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"DEBUG monitor: no server at 127.0.0.1:1", "WARN client: slow",
                                                         "ERROR cluster: lost"}));
}

}  // namespace
