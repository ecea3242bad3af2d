// The answer spool between a maker and a reader on one I/O context: the bytes come out in
// order whatever the pace of either side and wherever they were kept; the file never has a
// name and is closed when the reader goes; the maker waits only at the file's bound, or at
// the memory's when no file can be made or written, the answer files open are at their cap or
// the disk's free space is below the reserve, and then one warning names the request and why;
// a failure reaches the reader after the bytes before it.

#include "api/answer_spool.hpp"

#include "log/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zav::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zav::log::testing::LogCapture;

// A folder of the test's own for the spool's file.
struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("zav_spool_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() { std::filesystem::remove_all(path); }
    inline static int counter = 0;

    // Descriptors of this process that name a file in the folder.
    int open_files() const {
        int n = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            const auto target = std::filesystem::read_symlink(fd.path(), ec);
            if (!ec && target.string().starts_with(path.string() + "/")) ++n;
        }
        return n;
    }
    bool empty() const { return std::filesystem::is_empty(path); }
};

const std::string kRequest = "GET /api/readings?device_id=7&limit=5";

// Limits of a spool whose file goes in `where`, with no disk reserve: what the tests check
// does not hang on the free space of the machine's disk.
SpoolLimits limits_in(std::filesystem::path where, std::size_t memory, std::uint64_t file, std::size_t read_part) {
    SpoolLimits limits;
    limits.memory = memory;
    limits.file = file;
    limits.read_part = read_part;
    limits.directory = std::move(where);
    limits.reserve = {0, 0};
    return limits;
}

// While it lives, no file of this process grows past `bytes`: a write past it fails ("File
// too large") as one on a full disk does, and its signal is ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (bytes == RLIM_INFINITY) return;
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved_;
        tight.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        if (!set_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    bool set() const { return set_; }

private:
    rlimit saved_{};
    void (*handler_)(int) = SIG_DFL;
    bool set_ = false;
};

// Distinct bytes for part `i` of `size`.
std::string part(int i, std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t k = 0; k < size; ++k) s[k] = static_cast<char>('a' + (i * 7 + static_cast<int>(k)) % 26);
    return s;
}

asio::awaitable<void> pause(std::chrono::milliseconds t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

void run(asio::io_context& io, std::function<asio::awaitable<void>()> a, std::function<asio::awaitable<void>()> b) {
    asio::co_spawn(io, a, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io, b, [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run_for(std::chrono::seconds(60));
}

struct Pace {
    const char* name;
    std::vector<std::size_t> sizes;  // of the parts written
    bool reader_starts_late;         // after the maker has written everything
    int reader_waits_every;          // the reader pauses after this many reads (0: never)
    int writer_waits_every;          // the maker pauses after this many writes (0: never)
};

TEST(AnswerSpool, BytesComeOutInOrderAtEveryPaceWhereverTheyWereKept) {
    const std::vector<Pace> paces = {
        {"reader far behind", {10, 999, 1001, 5000, 3, 700, 64, 2048, 1, 4000}, true, 0, 0},
        {"reader now behind, now caught up", {300, 300, 2500, 10, 10, 10, 900, 900, 900, 3000, 5}, false, 2, 3},
        {"reader ahead", {100, 200, 300, 400, 500, 600, 700}, false, 0, 1},
        {"parts larger than the memory bound", {5000, 5000, 5000}, false, 1, 1},
    };
    for (const auto& pace : paces) {
        SCOPED_TRACE(pace.name);
        Folder folder;
        auto spool = AnswerSpool::make(kRequest, limits_in(folder.path, 1000, 1 << 20, 333));
        std::string want;
        for (std::size_t i = 0; i < pace.sizes.size(); ++i) want += part(static_cast<int>(i), pace.sizes[i]);
        std::string got;
        bool file_used = false, files_named = false;
        asio::io_context io;
        auto reader = std::make_unique<AnswerSpool::Reader>(spool);
        run(
            io,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < pace.sizes.size(); ++i) {
                    EXPECT_TRUE(co_await spool->write(part(static_cast<int>(i), pace.sizes[i])));
                    file_used = file_used || spool->held().file > 0;
                    files_named = files_named || !folder.empty();
                    if (pace.writer_waits_every && (i + 1) % pace.writer_waits_every == 0) co_await pause(5ms);
                }
                spool->finish();
            },
            [&]() -> asio::awaitable<void> {
                if (pace.reader_starts_late) co_await pause(50ms);
                for (int n = 1;; ++n) {
                    auto bytes = co_await reader->read();
                    if (!bytes) break;
                    EXPECT_LE(bytes->size(), std::max<std::size_t>(333, 5000));
                    got += *bytes;
                    if (pace.reader_waits_every && n % pace.reader_waits_every == 0) co_await pause(5ms);
                }
            });
        EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
        EXPECT_FALSE(files_named);
        if (pace.reader_starts_late) {
            EXPECT_TRUE(file_used);
        }
        // All read: the file is emptied, though still open until the reader goes.
        EXPECT_EQ(spool->held().file, 0u);
        EXPECT_EQ(spool->held().memory, 0u);
        reader.reset();
        EXPECT_EQ(folder.open_files(), 0);
    }
}

TEST(AnswerSpool, TheMakerWaitsAtTheFilesBoundAndWithoutAFileAtTheMemorysBound) {
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    // The default reserve: 5 % of the file system, at least 1 GiB.
    EXPECT_EQ(DiskReserve{}.of(100 * gib), 5 * gib);
    EXPECT_EQ(DiskReserve{}.of(10 * gib), gib);

    struct Case {
        const char* name;
        bool folder_exists;
        std::uint64_t file_bound;
        DiskReserve reserve;
        rlim_t file_size_limit;              // of every file of the process while the spool is used
        std::size_t written_before_reading;  // bytes the maker gets in before the reader reads
        bool file_made;
        std::string warning;  // what the one warning says besides the request it names; empty: none
    };
    const std::string write_failed = "Не удалось записать временный файл ответа: File too large";
    const std::string below_reserve =
        "меньше запаса для временных файлов ответов (1 ЭиБ: 5 % файловой системы, не меньше 1 ЭиБ); временный файл "
        "ответа не пишется";
    const std::vector<Case> cases = {
        {"file bound", true, 4000, {0, 0}, RLIM_INFINITY, 5000, true, ""},
        {"no file", false, 1 << 20, {0, 0}, RLIM_INFINITY, 1000, false, "Не удалось создать временный файл ответа в "},
        // Memory, then six parts in the file before the seventh fails: the file's bytes are
        // still read, in their place.
        {"a write fails", true, 1 << 20, {0, 0}, 3000, 4000, true, write_failed},
        // A reserve larger than any disk's free space: no file at all.
        {"free space below the reserve", true, 1 << 20, {5, gib << 30}, RLIM_INFINITY, 1000, false, below_reserve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const auto where = c.folder_exists ? folder.path : folder.path / "missing";
        auto limits = limits_in(where, 1000, c.file_bound, 500);
        limits.reserve = c.reserve;
        auto spool = AnswerSpool::make(kRequest, limits);
        LogCapture warnings("zav_server::api::answer_spool");
        std::string want;
        for (int i = 0; i < 20; ++i) want += part(i, 500);
        std::size_t written = 0, written_when_reading = 0;
        bool file_made = false;
        std::string got;
        asio::io_context io;
        AnswerSpool::Reader reader(spool);
        {
            FileSizeLimit file_size(c.file_size_limit);
            ASSERT_TRUE(c.file_size_limit == RLIM_INFINITY || file_size.set());
            run(
                io,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < 20; ++i) {
                        EXPECT_TRUE(co_await spool->write(part(i, 500)));
                        written += 500;
                        file_made = file_made || spool->held().file_open || folder.open_files() > 0;
                    }
                    spool->finish();
                },
                [&]() -> asio::awaitable<void> {
                    // Until the maker has placed what it may (its file writes run on other
                    // threads), and a while longer, in which it must not place more.
                    for (int i = 0; i < 500 && written < c.written_before_reading; ++i) co_await pause(10ms);
                    co_await pause(100ms);
                    written_when_reading = written;
                    file_made = file_made || spool->held().file_open || folder.open_files() > 0;
                    while (auto bytes = co_await reader.read()) got += *bytes;
                });
        }
        EXPECT_EQ(written_when_reading, c.written_before_reading);
        EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
        EXPECT_EQ(file_made, c.file_made);
        const auto lines = warnings.lines("WARN");
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        } else {
            // One line for the answer, naming its request.
            ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(warnings.lines());
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            EXPECT_TRUE(lines[0].ends_with("; ответ на " + kRequest + " передаётся со скоростью клиента")) << lines[0];
            if (c.reserve.at_least > 0) {
                EXPECT_TRUE(lines[0].starts_with("Свободное место в " + folder.path.string() + " (")) << lines[0];
            }
        }
    }
}

TEST(AnswerSpool, AFailureComesAfterTheBytesBeforeItAndAGoneReaderStopsTheMaker) {
    Folder folder;
    {
        auto spool = AnswerSpool::make(kRequest, limits_in(folder.path, 100, 1 << 20, 64));
        asio::io_context io;
        AnswerSpool::Reader reader(spool);
        std::string got, error;
        run(
            io,
            [&]() -> asio::awaitable<void> {
                co_await spool->write(part(0, 300));
                co_await spool->write(part(1, 300));
                spool->fail(std::make_exception_ptr(std::runtime_error("документ не читается")));
            },
            [&]() -> asio::awaitable<void> {
                co_await pause(20ms);
                try {
                    while (auto bytes = co_await reader.read()) got += *bytes;
                } catch (const std::exception& e) {
                    error = e.what();
                }
            });
        EXPECT_EQ(got, part(0, 300) + part(1, 300));
        EXPECT_EQ(error, "документ не читается");
    }
    {
        auto spool = AnswerSpool::make(kRequest, limits_in(folder.path, 100, 1 << 20, 64));
        auto reader = std::make_unique<AnswerSpool::Reader>(spool);
        asio::io_context io;
        int accepted = 0;
        bool stopped = false;
        run(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 2000; ++i) {
                    if (!co_await spool->write(part(i, 300))) {
                        stopped = true;
                        break;
                    }
                    ++accepted;
                    co_await pause(5ms);
                }
            },
            [&]() -> asio::awaitable<void> {
                auto first = co_await reader->read();
                EXPECT_TRUE(first.has_value());
                EXPECT_EQ(folder.open_files(), 1);
                reader.reset();  // the client has gone
                EXPECT_TRUE(spool->reader_gone());
            });
        EXPECT_TRUE(stopped) << "the maker went on after the reader had gone";
        EXPECT_GE(accepted, 1);
        EXPECT_EQ(folder.open_files(), 0);
    }
    EXPECT_TRUE(folder.empty());
}

// The files of all answers together stay within their bound: an answer whose next part would
// pass it fails with an error that says so, its reader getting the bytes before it, while the
// answer that holds the files goes on; once that one is read, a new answer spools again.
TEST(AnswerSpool, AnAnswerPastTheBoundOfAllFilesFailsAndTheOthersGoOn) {
    Folder folder;
    const auto before = AnswerSpool::all_files_held();
    auto limits = limits_in(folder.path, 1000, 1 << 20, 500);
    limits.all_files = before + 20'000;
    asio::io_context io;
    // Writes `count` parts of 1,000 bytes; the parts written before a failure, and its text.
    const auto fill = [&io](AnswerSpool& spool, int count) {
        int written = 0;
        std::string failure;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    for (; written < count; ++written) co_await spool.write(part(written, 1000));
                } catch (const std::exception& e) {
                    failure = e.what();
                    spool.fail(std::current_exception());
                }
            },
            asio::detached);
        io.restart();
        io.run_for(std::chrono::seconds(30));
        return std::pair{written, failure};
    };
    const auto read_all = [&io](AnswerSpool::Reader& reader) {
        std::string got, failure;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    while (auto bytes = co_await reader.read()) got += *bytes;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            },
            asio::detached);
        io.restart();
        io.run_for(std::chrono::seconds(30));
        return std::pair{got, failure};
    };
    std::string want;
    for (int i = 0; i < 21; ++i) want += part(i, 1000);

    auto holder = AnswerSpool::make(kRequest, limits);
    auto holder_reader = std::make_unique<AnswerSpool::Reader>(holder);
    EXPECT_EQ(fill(*holder, 15), (std::pair{15, std::string()}));  // 14,000 bytes in its file
    EXPECT_EQ(AnswerSpool::all_files_held(), before + 14'000);

    auto over = AnswerSpool::make(kRequest, limits);
    AnswerSpool::Reader over_reader(over);
    const auto [written, failure] = fill(*over, 21);
    EXPECT_EQ(written, 7);  // one in memory, six more in its file: 20,000 in the files
    EXPECT_NE(failure.find("предел для всех ответов"), std::string::npos) << failure;
    const auto [got, read_failure] = read_all(over_reader);
    EXPECT_EQ(got, want.substr(0, 7000));
    EXPECT_EQ(read_failure, failure);

    // The holder goes on; once read, its file's bytes are no longer counted.
    holder->finish();
    EXPECT_EQ(read_all(*holder_reader).first, want.substr(0, 15'000));
    holder_reader.reset();
    auto next = AnswerSpool::make(kRequest, limits);
    AnswerSpool::Reader next_reader(next);
    EXPECT_EQ(fill(*next, 10).first, 10);
    next->finish();
    EXPECT_EQ(read_all(next_reader).first, want.substr(0, 10'000));
}

// The files of a group of answers (one owner's) share a bound: the first answer's file takes
// the group's bytes up to it and its maker then waits for its reader; the second, finding no
// room, keeps to its memory and goes at its reader's pace, as without a file, whole. Once read,
// the group's bytes are counted no more.
TEST(AnswerSpool, TheFilesOfAGroupShareABound) {
    Folder folder;
    auto share = std::make_shared<FileShare>(3000);
    auto limits = limits_in(folder.path, 1000, 1 << 20, 500);
    limits.share = share;
    auto first = AnswerSpool::make(kRequest, limits);
    auto second = AnswerSpool::make(kRequest, limits);
    AnswerSpool::Reader first_reader(first), second_reader(second);
    std::string want;
    for (int i = 0; i < 10; ++i) want += part(i, 500);
    std::size_t first_written = 0, second_written = 0;
    const auto make = [](AnswerSpool& spool, std::size_t& written) -> asio::awaitable<void> {
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await spool.write(part(i, 500)));
            written += 500;
        }
        spool.finish();
    };
    // Until the maker has placed `bytes` (its file writes run on other threads), and a while
    // longer, in which it must not place more.
    const auto placed = [](const std::size_t& written, std::size_t bytes) -> asio::awaitable<void> {
        for (int i = 0; i < 500 && written < bytes; ++i) co_await pause(10ms);
        co_await pause(100ms);
    };
    std::string got_first, got_second;
    asio::io_context io;
    run(
        io,
        [&]() -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(executor, make(*first, first_written), asio::detached);
            co_await placed(first_written, 4000);
            EXPECT_EQ(first_written, 4000u);  // its memory, and its file up to the group's bound
            EXPECT_EQ(share->held(), 3000u);
            asio::co_spawn(executor, make(*second, second_written), asio::detached);
            co_await placed(second_written, 1000);
            EXPECT_EQ(second_written, 1000u);  // its memory alone
            while (auto bytes = co_await second_reader.read()) got_second += *bytes;
            EXPECT_FALSE(second->held().file_open);
            EXPECT_EQ(share->held(), 3000u);
            while (auto bytes = co_await first_reader.read()) got_first += *bytes;
        },
        []() -> asio::awaitable<void> { co_return; });
    EXPECT_TRUE(got_first == want) << got_first.size() << " bytes of " << want.size();
    EXPECT_TRUE(got_second == want) << got_second.size() << " bytes of " << want.size();
    EXPECT_EQ(share->held(), 0u);
}

// The answer files open at once over all answers stay within their cap: two answers whose
// readers do not read hold a file each, a third goes from memory at its reader's pace with one
// warning that names its request, no third file ever open; once a holder's reader has gone, a
// new answer has a file again.
TEST(AnswerSpool, AnAnswerPastTheCapOfOpenFilesGoesFromMemory) {
    Folder folder;
    auto limits = limits_in(folder.path, 1000, 1 << 20, 500);
    limits.open_files = AnswerSpool::files_open() + 2;
    LogCapture warnings("zav_server::api::answer_spool");
    asio::io_context io;
    std::size_t most_files = 0;
    const auto look = [&] { most_files = std::max(most_files, static_cast<std::size_t>(folder.open_files())); };
    // Writes `count` parts of 500 bytes, looking at the files open after each.
    const auto fill = [&](AnswerSpool& spool, int count) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(co_await spool.write(part(i, 500)));
            look();
        }
        spool.finish();
    };
    std::string want;
    for (int i = 0; i < 20; ++i) want += part(i, 500);

    std::vector<std::shared_ptr<AnswerSpool>> holders;
    std::vector<std::unique_ptr<AnswerSpool::Reader>> held_readers;
    for (int h = 0; h < 2; ++h) {
        holders.push_back(AnswerSpool::make(kRequest, limits));
        held_readers.push_back(std::make_unique<AnswerSpool::Reader>(holders.back()));
        asio::co_spawn(io, fill(*holders.back(), 20), asio::detached);
        io.restart();
        io.run_for(std::chrono::seconds(30));
        EXPECT_TRUE(holders.back()->held().file_open);
    }
    EXPECT_EQ(folder.open_files(), 2);
    EXPECT_TRUE(warnings.lines("WARN").empty()) << ::testing::PrintToString(warnings.lines());

    const std::string past = "GET /api/event-logs?limit=100000";
    auto over = AnswerSpool::make(past, limits);
    std::size_t written_when_reading = 0;
    std::string got;
    {
        AnswerSpool::Reader reader(over);
        std::size_t written = 0;
        io.restart();
        run(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 20; ++i) {
                    EXPECT_TRUE(co_await over->write(part(i, 500)));
                    written += 500;
                    look();
                }
                over->finish();
            },
            [&]() -> asio::awaitable<void> {
                // The maker has placed what the memory takes, and waits: no file to go on into.
                for (int i = 0; i < 500 && written < 1000; ++i) co_await pause(10ms);
                co_await pause(100ms);
                written_when_reading = written;
                while (auto bytes = co_await reader.read()) got += *bytes;
            });
        EXPECT_FALSE(over->held().file_open);
    }
    EXPECT_EQ(written_when_reading, 1000u);
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
    EXPECT_EQ(most_files, 2u);
    const auto lines = warnings.lines("WARN");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(warnings.lines());
    EXPECT_EQ(lines[0], "Открыто временных файлов ответов: " + std::to_string(limits.open_files) +
                            ", больше сервер не открывает; ответ на " + past + " передаётся со скоростью клиента");

    // A holder's client goes: its file is closed, and the next answer has one.
    held_readers.front().reset();
    EXPECT_EQ(folder.open_files(), 1);
    auto next = AnswerSpool::make(kRequest, limits);
    AnswerSpool::Reader next_reader(next);
    asio::co_spawn(io, fill(*next, 20), asio::detached);
    io.restart();
    io.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(next->held().file_open);
    EXPECT_EQ(folder.open_files(), 2);
    EXPECT_EQ(most_files, 2u);
    EXPECT_EQ(warnings.lines("WARN").size(), 1u);
}

}  // namespace
}  // namespace zav::api
