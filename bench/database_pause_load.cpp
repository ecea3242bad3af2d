// Polls of the simulated meters while the database pauses: for every model (Karat-307,
// TV7, SKS-3, TSRV-024), poll kind (regular, interactive), way (freeze: SIGSTOP, the
// connections stay open and nothing answers; stop: the server ends and starts again with
// its data) and point of the poll (a share of the meter's requests in the poll without the
// pause) and every length, how many of the readings that the poll stores with the database
// up are missing once the database is back. The poll without the pause is run once per
// model and poll kind on the shared test server; each run with a pause has a test server
// of its own. Runs go side by side, `--jobs` at a time (they mostly wait for the meter's
// pacing and the pause).
//
//   zav_database_pause_load [--jobs 8] [--lengths 1,5,15,30] [--points 0.1,0.5,0.9]
//                           [--models karat307,tv7,sks3,tsrv024] [--kinds regular,interactive]
//                           [--ways freeze,stop]
//
// The server log goes to standard output; each run's line and the closing table (Markdown)
// go to standard error.

#include "tcp_poller/database_pause_test_support.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace zav::tcp_poller::database_pause;

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, ',');) {
        if (!word.empty()) out.push_back(word);
    }
    return out;
}

struct Settings {
    unsigned jobs = 8;
    std::vector<double> lengths{1, 5, 15, 30};
    std::vector<double> points{0.1, 0.5, 0.9};
    std::vector<std::string> models{"karat307", "tv7", "sks3", "tsrv024"};
    std::vector<PollKind> kinds{PollKind::regular, PollKind::interactive};
    std::vector<Way> ways{Way::freeze, Way::stop};
};

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--jobs") {
            s.jobs = static_cast<unsigned>(std::stoul(value));
        } else if (key == "--lengths" || key == "--points") {
            auto& into = key == "--lengths" ? s.lengths : s.points;
            into.clear();
            for (const auto& w : split(value)) into.push_back(std::stod(w));
        } else if (key == "--models") {
            s.models = split(value);
        } else if (key == "--kinds") {
            s.kinds.clear();
            for (const auto& w : split(value))
                s.kinds.push_back(w == "regular" ? PollKind::regular : PollKind::interactive);
        } else if (key == "--ways") {
            s.ways.clear();
            for (const auto& w : split(value)) s.ways.push_back(w == "freeze" ? Way::freeze : Way::stop);
        } else {
            throw std::invalid_argument("unknown option " + key);
        }
    }
    return s;
}

struct Run {
    std::size_t reference = 0;  // index into the references
    Way way = Way::freeze;
    double point = 0;
    double length = 0;
    // Filled by the run.
    std::size_t lost = 0, unexpected = 0, expected = 0, paused_at = 0;
    bool paused = false;
    bool miscounted = false;  // the poll's own count differs from the poll without the pause
    std::string error;
};

// Runs `work(i)` for i in [0, n), `jobs` at a time.
template <typename F>
void side_by_side(std::size_t n, unsigned jobs, F work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned j = 0; j < std::max(1u, jobs); ++j) {
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) work(i);
        });
    }
    for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) try {
    const auto settings = parse(argc, argv);
    const zav::driver::FixedDriverNow now(fixed_now());  // around every run (see fixed_now)
    std::mutex out_mutex;

    struct Ref {
        const Model* model;
        PollKind kind;
        zav::Uuid device_id;
        Reference result;
    };
    std::vector<Ref> refs;
    for (const auto& name : settings.models) {
        for (const auto kind : settings.kinds) refs.push_back({&model(name), kind, zav::Uuid::new_v4(), {}});
    }
    side_by_side(refs.size(), settings.jobs, [&](std::size_t i) {
        refs[i].result = reference(*refs[i].model, refs[i].kind, refs[i].device_id);
        std::lock_guard lock(out_mutex);
        std::fprintf(stderr, "without a pause: %s %s: %zu readings, %zu requests, %.1f s\n",
                     refs[i].model->name.c_str(), kind_name(refs[i].kind), refs[i].result.readings.size(),
                     refs[i].result.requests, refs[i].result.seconds);
    });

    std::vector<Run> runs;
    for (std::size_t r = 0; r < refs.size(); ++r) {
        for (const auto way : settings.ways) {
            for (const auto point : settings.points) {
                for (const auto length : settings.lengths) {
                    Run run;
                    run.reference = r;
                    run.way = way;
                    run.point = point;
                    run.length = length;
                    runs.push_back(std::move(run));
                }
            }
        }
    }
    const auto started = Clock::now();
    side_by_side(runs.size(), settings.jobs, [&](std::size_t i) {
        auto& run = runs[i];
        const auto& ref = refs[run.reference];
        const auto requests = ref.result.requests;
        const Pause pause{run.way,
                          std::clamp<std::size_t>(static_cast<std::size_t>(run.point * static_cast<double>(requests)),
                                                  1, requests > 1 ? requests - 1 : 1),
                          std::chrono::milliseconds(static_cast<long>(run.length * 1000))};
        std::string line;
        try {
            const auto result = run_with_pause(*ref.model, ref.kind, ref.device_id, pause);
            const auto diff = difference(ref.result.readings, result.stored);
            run.expected = ref.result.readings.size();
            run.lost = diff.lost.size();
            run.unexpected = diff.unexpected.size();
            run.paused = result.paused;
            run.paused_at = result.paused_at;
            run.miscounted = result.outcome != ref.result.outcome;
            line = fmt::format(
                "{} {} {} {:.0f}% (request {} of {}) {} s: lost {} of {}{}{} (outage {:.1f} s, poll {:.1f} s)",
                ref.model->name, kind_name(ref.kind), way_name(run.way), run.point * 100, pause.at_request, requests,
                run.length, run.lost, run.expected,
                run.unexpected ? fmt::format(", {} unexpected", run.unexpected) : "", run.paused ? "" : ", NOT PAUSED",
                result.outage_seconds, result.poll_seconds);
            if (run.miscounted) {
                line +=
                    fmt::format("; the poll says \"{}\", without the pause \"{}\"", result.outcome, ref.result.outcome);
            }
        } catch (const std::exception& e) {
            run.error = e.what();
            line = fmt::format("{} {} {} {:.0f}% {} s: failed: {}", ref.model->name, kind_name(ref.kind),
                               way_name(run.way), run.point * 100, run.length, run.error);
        }
        std::lock_guard lock(out_mutex);
        std::fprintf(stderr, "%s\n", line.c_str());
    });

    // The table: a row per model, poll kind, way and point; a column per length.
    std::string table = "| model | poll | way | point |";
    std::string rule = "|---|---|---|---|";
    for (const auto length : settings.lengths) {
        table += fmt::format(" {:g} s |", length);
        rule += "---|";
    }
    table += "\n" + rule + "\n";
    std::size_t lost = 0, expected = 0, failed = 0, not_paused = 0, miscounted = 0;
    for (std::size_t i = 0; i < runs.size(); i += settings.lengths.size()) {
        const auto& ref = refs[runs[i].reference];
        table += fmt::format("| {} | {} | {} | {:.0f}% |", ref.model->name, kind_name(ref.kind), way_name(runs[i].way),
                             runs[i].point * 100);
        for (std::size_t k = 0; k < settings.lengths.size(); ++k) {
            const auto& run = runs[i + k];
            if (!run.error.empty()) {
                table += " failed |";
                ++failed;
                continue;
            }
            table += run.lost ? fmt::format(" lost {} of {} |", run.lost, run.expected) : " 0 |";
            if (!run.paused) ++not_paused;
            if (run.miscounted) ++miscounted;
            lost += run.lost;
            expected += run.expected;
        }
        table += "\n";
    }
    std::fprintf(
        stderr,
        "\n%s\nIn all: lost %zu of %zu readings in %zu runs; %zu runs counted otherwise than the poll without the "
        "pause, %zu failed to run, %zu ended before the pause; %.0f s.\n",
        table.c_str(), lost, expected, runs.size(), miscounted, failed, not_paused,
        std::chrono::duration<double>(Clock::now() - started).count());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "zav_database_pause_load: %s\n", e.what());
    return 1;
}
