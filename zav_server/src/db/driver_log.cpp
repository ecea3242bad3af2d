/*
 * Passes the MongoDB driver's messages to spdlog at the matching level, once the handler is
 * installed.
 */
#include "db/driver_log.hpp"

#include "log/log.hpp"

#include <mongoc/mongoc.h>

namespace zav::db {
namespace {

void forward(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    static auto& log = zav::log::target("mongoc");
    const auto to = [&]() {
        switch (level) {
            case MONGOC_LOG_LEVEL_ERROR:
            case MONGOC_LOG_LEVEL_CRITICAL: return spdlog::level::err;
            case MONGOC_LOG_LEVEL_WARNING: return spdlog::level::warn;
            case MONGOC_LOG_LEVEL_MESSAGE:
            case MONGOC_LOG_LEVEL_INFO: return spdlog::level::info;
            case MONGOC_LOG_LEVEL_DEBUG: return spdlog::level::debug;
            case MONGOC_LOG_LEVEL_TRACE: return spdlog::level::trace;
        }
        // A level outside the cases above counts as an error, so it is not filtered out as detail.
        return spdlog::level::err;
    }();
    if (!log.should_log(to)) return;
    // Null text must not reach the formatter; with a null domain, "slow" is logged as ": slow".
    log.log(to, "{}: {}", domain != nullptr ? domain : "", message != nullptr ? message : "");
}

}  // namespace

void route_driver_log() { mongoc_log_set_handler(forward, nullptr); }

}  // namespace zav::db
