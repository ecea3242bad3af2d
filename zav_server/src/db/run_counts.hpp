#pragma once
// The counts a rule's run names before its polls ("Опрос N приборов", "Пропущено N приборов
// (данные за месяц полные)"), made by the database: the run reads its devices once, a page at a
// time, as it polls them, and no list of devices comes here.

#include "db/database.hpp"
#include "uuid/uuid.hpp"

#include <cstdint>
#include <optional>

namespace zav::db {

// The devices a run selects: with `listed`, those its stored rule `rule` lists, each once, and
// with `filter` those of them that a stored device of the filter has; without, the devices of
// `filter` (a run's type filter with "enabled").
struct RunSelection {
    zav::Uuid rule;
    bool listed = false;
    std::optional<Doc> filter;
};

// How many devices the selection holds; 0 when its rule is gone.
awaitable<std::int64_t> count_selected(const Database& db, RunSelection selection);
// How many of them have an "hourly" archive status of `year` and `month` whose days list at least
// `hours` hours in all.
awaitable<std::int64_t> count_complete(const Database& db, RunSelection selection, std::int32_t year,
                                       std::int32_t month, std::int64_t hours);

}  // namespace zav::db
