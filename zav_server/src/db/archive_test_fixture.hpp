#pragma once
// The archive-status tests' fixture: a fresh database with the readings' and the statuses'
// unique indexes, readings saved as a poll saves them, their marks read back, and the rebuild
// with the parser the test server has.

#include "db/archive_status.hpp"
#include "db/prepare.hpp"
#include "db/records.hpp"
#include "db/test_database.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace zav::db::archive_testing {

using testing::TestDatabase;
using zav::records::ArchiveStatus;
using zav::records::PollDataType;
using zav::records::Reading;
using zav::records::ReadingStatus;

inline Reading reading(const Uuid& device, const char* timestamp, PollDataType type = PollDataType::Hourly,
                       ReadingStatus status = {}) {
    Reading r;
    r.device_id = device;
    r.timestamp = DateTime::parse(timestamp);
    r.data_type = type;
    r.status = std::move(status);
    return r;
}

// (year, month, data type) -> day -> set of hours, of one device.
using Marks = std::map<std::tuple<int, unsigned, std::string>, std::map<unsigned, std::set<unsigned>>>;

class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        t.run(ensure_readings_index(t.db()));
        t.run(ensure_archive_status_index(t.db()));
    }

    // Saves the readings as a poll does: the reading, then its archive-status mark.
    void save(const std::vector<Reading>& readings) {
        for (const auto& r : readings) {
            ASSERT_EQ(t.run(save_reading(t.db(), r, false)), SaveOutcome::Inserted);
            t.run(upsert_archive_status(t.db(), r));
        }
    }

    std::vector<ArchiveStatus> all() {
        std::vector<ArchiveStatus> result;
        for (const auto& d : t.run(t.db().collection("archive_status").find({}))) {
            result.push_back(zav::records::archive_status_from_bson(d));
        }
        return result;
    }

    Marks marks_of(const Uuid& device) {
        Marks marks;
        for (const auto& s : all()) {
            if (s.device_id != device) continue;
            auto& days = marks[{s.year, s.month, std::string(zav::records::poll_data_type_name(s.data_type))}];
            for (const auto& [day, hours] : s.days) days[day].insert(hours.begin(), hours.end());
        }
        return marks;
    }

    // The rebuild with the exact pipeline where the server has $dateFromString, else with
    // $toDate (the same parsing of these texts), saying so. Without filters, the rebuild of
    // every status, in pages of `page` devices.
    std::uint64_t rebuild(Doc delete_filter, std::optional<Doc> readings_filter = std::nullopt) {
        const bool every = delete_filter.empty() && !readings_filter;
        return with_parser([&](TimestampParser parser) {
            return every ? t.run(rebuild_every_archive_status(t.db(), parser, page))
                         : t.run(rebuild_archive_status(t.db(), delete_filter, readings_filter, parser));
        });
    }

    template <typename Run>
    std::uint64_t with_parser(Run run) {
        if (!lacks_date_from_string) {
            try {
                return run(TimestampParser::date_from_string);
            } catch (const DbError& e) {
                if (!testing::server_lacks_operation(e)) throw;
                lacks_date_from_string = true;
                std::cerr << "the test MongoDB server lacks $dateFromString (" << e.what()
                          << "); the rebuild runs with $toDate instead\n";
            }
        }
        return run(TimestampParser::to_date);
    }

    TestDatabase t{"archive"};
    Uuid device = Uuid::new_v4();
    bool lacks_date_from_string = false;
    std::size_t page = 2;
};

}  // namespace zav::db::archive_testing
