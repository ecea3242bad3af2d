#pragma once
// Observers of one logging target: they receive its events that the target's level lets
// through (tests read what was logged this way). An observer is called on the thread that
// logs, one event at a time.

#include <spdlog/common.h>

#include <string_view>

namespace zav::log {

class Observer {
public:
    virtual ~Observer() = default;
    virtual void observe(spdlog::level::level_enum level, std::string_view message) = 0;
};

// Registers an observer of `target`'s events; once `remove_observer` has returned it is called
// no more. Both are safe while other threads log to the same target.
void add_observer(std::string_view target, Observer& observer);
void remove_observer(std::string_view target, Observer& observer);

}  // namespace zav::log
