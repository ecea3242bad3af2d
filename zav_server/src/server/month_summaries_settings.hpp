#pragma once
// The settings of the month summaries of the reading status (api/month_summaries.hpp): how long
// a built text serves and how many are kept. One of the process's bounds
// (BoundsSettings::month_summaries), with which the route table makes the summaries.

#include <chrono>
#include <cstddef>

namespace zav::server {

struct MonthSummariesSettings {
    // How long a built text serves the callers of its month: a summary a few seconds old is as
    // good to an operator as a new one (the current month's counts move with the polls, hour by
    // hour), and a few seconds is the time one summary of 20,000 devices takes to build, so that
    // callers in a steady stream cost one build in every two or three of its length.
    std::chrono::milliseconds keep{5'000};
    // Finished texts kept at once: the current month, the one before and a couple of others a
    // page may ask for; each is up to a few MiB (about 210 bytes a device).
    std::size_t months = 4;
};

}  // namespace zav::server
