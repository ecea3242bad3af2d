#pragma once
// The bytes of one answer between the side that makes them at the database's speed and the
// side that sends them at the client's: kept in memory up to a small bound, the rest in a
// temporary file that has no name (it is gone when its descriptor is closed, whatever way
// the answer ends, even when the process is killed), as a front proxy buffers a slow client's
// upstream answer on disk.
//
//     auto spool = AnswerSpool::make("GET /api/readings?device_id=…");   // named in log lines
//     // the maker, on its own coroutine:
//     while (...) if (!co_await spool->write(part)) break;   // false: the reader has gone
//     spool->finish();                 // or spool->fail(std::current_exception())
//     // the reader (one AnswerSpool::Reader; dropping it tells the maker to stop):
//     while (auto part = co_await reader.read()) send(*part);
//
// The bytes come out in the order they went in. A write waits only where no place is left:
// the file is at its bound, or no file could be made or written, or the answer files open in
// the process are at their cap, or its file system has less free space than the reserve (then
// the memory bound is the whole spool, and the maker goes at the reader's pace; one warning
// names the answer's request and the reason), or the files of its group (SpoolLimits::share:
// its owner's answers) hold their bound (the same, without a warning). The file is
// made and written on threads of its own, never on the caller's (a write may wait for the
// disk, and so may a look at its free space); it is emptied before it takes more bytes once
// the reader has read all of it, so that its blocks hold what is unread, not all that was
// written. Safe from any thread: one writer and one reader at a time.

#include "server/file_share.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zav::api {

// Free space that the spools' files leave on their file system: the larger of `percent` of
// the file system and `at_least` bytes.
struct DiskReserve {
    unsigned percent = 5;
    std::uint64_t at_least = std::uint64_t{1} << 30;

    // The reserve on a file system of `size` bytes.
    std::uint64_t of(std::uint64_t size) const noexcept;
};

using server::FileShare;

struct SpoolLimits {
    // Unread bytes kept in memory before the file takes the rest: a few parts, so that a
    // client that reads as fast as the database answers seldom costs a write, while a
    // thousand stalled clients hold a quarter of a gigabyte at most.
    std::size_t memory = 256 * 1024;
    // Unread bytes in the file at most; past it the maker waits for the reader, as a front
    // proxy does past its largest temporary file (1 GiB by default there too).
    std::uint64_t file = std::uint64_t{1} << 30;
    // What one read from the file gives: one part of the answer as the front sends it.
    std::size_t read_part = 64 * 1024;
    // Where the file is made; empty: the system's temporary directory (TMPDIR, else /tmp).
    std::filesystem::path directory;
    // Unread bytes in the files of every answer of the process at most (checked as each part
    // goes to a file, so passed by no more than the parts being written at that moment): an
    // answer that would go over fails with an error that says so, ending its connection
    // after the bytes before, and its file goes; the others go on.
    std::uint64_t all_files = std::uint64_t{8} << 30;
    // Free space the files leave on their file system (as an unprivileged writer sees it):
    // while there is less, no file is made or written, and the answer goes at its reader's
    // pace. The temporary directory often shares its disk with the database and the log,
    // whose writes matter more than a slow client's answer. 5 %, what ext4 keeps back for
    // root by default, scales with the disk; 1 GiB, one answer's file bound, is the least on
    // a small disk, where 5 % would be gone in one answer.
    DiskReserve reserve;
    // Answer files open at once over every spool of the process, at most: each holds a
    // descriptor, and the front keeps this many out of its clients' reach. Past it no file is
    // made, and the answer goes at its reader's pace from memory (one warning names its
    // request). A file serves only a client slower than the database, beyond 4 MiB of answer:
    // a handful at once in use; a tenth of the descriptors, as the reserve kept beside them,
    // lets those files take no more than that reserve under a small limit (40 of 400, 102 of
    // 1,024), and 1,000 files, the reserve's own figure, are 8 MiB each within all_files. The
    // server's list answers take it from the process's bounds (system::DescriptorShares::
    // answer_files, through server::AnswerPlacesSettings::open_files); 1,000, that share's most,
    // where nothing sets it.
    std::size_t open_files = 1'000;
    // The group whose files this spool's file shares a bound with; none: no group's.
    std::shared_ptr<FileShare> share;
};

class AnswerSpool : public std::enable_shared_from_this<AnswerSpool> {
public:
    // `request`: the answer's request as log lines name it (method and target).
    static std::shared_ptr<AnswerSpool> make(std::string request, SpoolLimits limits = {});
    ~AnswerSpool();
    AnswerSpool(const AnswerSpool&) = delete;
    AnswerSpool& operator=(const AnswerSpool&) = delete;

    // ---- the maker's side
    // Appends `bytes`, waiting while no place is left for them; false when the reader has
    // gone (the bytes are dropped, and the maker should stop).
    boost::asio::awaitable<bool> write(std::string bytes);
    // Everything is written: the reader gets the end after the last bytes.
    void finish();
    // The making failed: the reader gets `error` after the bytes written before it.
    void fail(std::exception_ptr error);
    bool reader_gone() const;

    // ---- the reader's side
    class Reader {
    public:
        explicit Reader(std::shared_ptr<AnswerSpool> spool) : spool_(std::move(spool)) {}
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // Drops what is unread, closes the file and tells the maker.
        ~Reader();
        // The next bytes in order, waiting while none are there; nullopt at the end; throws
        // the maker's failure once the bytes before it are read, or a failure to read the file.
        boost::asio::awaitable<std::optional<std::string>> read();

    private:
        std::shared_ptr<AnswerSpool> spool_;
    };

    // What the spool holds now: unread bytes in memory and in its file, and whether it has
    // a file open.
    struct Held {
        std::size_t memory = 0;
        std::uint64_t file = 0;
        bool file_open = false;
    };
    Held held() const;
    // Unread bytes in the files of every spool of the process.
    static std::uint64_t all_files_held() noexcept;
    // Files open now over every spool of the process (at most SpoolLimits::open_files).
    static std::size_t files_open() noexcept;

    struct State;

private:
    AnswerSpool(std::string request, SpoolLimits limits);
    std::unique_ptr<State> state_;
};

}  // namespace zav::api
