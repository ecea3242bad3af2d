#pragma once
// The stored-form reader of PollPeriod (private to scheduler/).

#include "records/bson_read.hpp"
#include "records/poll_period.hpp"

namespace zav::scheduler::detail {

// An embedded document or a positional array; anything else is refused.
PollPeriod poll_period_from_bson_value(const bson_iter_t& value);

}  // namespace zav::scheduler::detail
