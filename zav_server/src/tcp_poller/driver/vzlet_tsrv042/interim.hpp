#pragma once
// INTERIM: stands in for the shared driver support file until it is merged; replaced
// by it before this branch is handed over.

#include "tcp_poller/driver/driver.hpp"

#include <fmt/format.h>

#include <cmath>
#include <functional>

namespace zav::driver::interim {

inline std::string fixed(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", v, digits);
}

inline std::string naive_text(const NaiveDateTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

inline std::function<DateTime()>& now_source() {
    static std::function<DateTime()> source;
    return source;
}
inline DateTime now() { return now_source() ? now_source()() : DateTime::now(); }

inline std::string_view data_type_diagnostic(records::PollDataType t) {
    static constexpr std::string_view names[] = {"Current",  "Hourly",         "Daily",  "Monthly",         "Archive",
                                                 "Integral", "EmergencyDaily", "Events", "ProtectedJournal"};
    return names[static_cast<std::size_t>(t)];
}

}  // namespace zav::driver::interim
