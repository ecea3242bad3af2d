#include "live/messages.hpp"

namespace zav::live {

SchedulerLog scheduler_log_of(const scheduler::SchedulerJournalRecord& r) {
    return SchedulerLog{r.timestamp, r.rule_id, r.rule_name, r.device_id,  r.device_name,
                        r.message,   r.level,   r.progress,  r.progress_id};
}

}  // namespace zav::live
