#include "api/answer_spool.hpp"

#include "async/notify.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "text/byte_size.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zav::api {

std::uint64_t DiskReserve::of(std::uint64_t size) const noexcept { return std::max(size / 100 * percent, at_least); }

namespace {

auto& log = zav::log::target("zav_server::api::answer_spool");

std::string errno_text(int error) { return std::generic_category().message(error); }

std::filesystem::path spool_directory(const SpoolLimits& limits) {
    if (!limits.directory.empty()) return limits.directory;
    std::error_code ignored;
    auto directory = std::filesystem::temp_directory_path(ignored);
    return directory.empty() ? std::filesystem::path("/tmp") : directory;
}

// A file without a name in `directory`: made nameless where the file system can (it can then
// never be given one), else made with a name of its own and unlinked at once. -1 and the
// reason on failure.
int open_nameless(const std::filesystem::path& directory, std::string& reason) {
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        reason = errno_text(errno);
        return -1;
    }
    std::string name = (directory / "zav-answer-XXXXXX").string();
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = errno_text(errno);
        return -1;
    }
    if (::unlink(path.data()) != 0) {
        reason = errno_text(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

// The threads on which the spools' files are made and written: a write into the page cache
// may wait for the disk when the system's dirty pages are at their bound, and an I/O thread
// must never wait for the disk. Reads stay where the reader is: what is read was written a
// moment before and is in the page cache.
boost::asio::thread_pool& write_threads() {
    // Never destroyed: a write may still run while the process ends.
    static auto* threads = new boost::asio::thread_pool(4);
    return *threads;
}

// Answer files open now over every spool.
std::atomic<std::size_t> open_files_now{0};

// A place among the answer files open at once, taken before a file is made, so that the
// files never pass `cap`; false when they are at it. Given back when the file is closed, or
// when none was made.
bool take_file_place(std::size_t cap) {
    auto open = open_files_now.load();
    do {
        if (open >= cap) return false;
    } while (!open_files_now.compare_exchange_weak(open, open + 1));
    return true;
}

void give_file_place() { open_files_now.fetch_sub(1); }

// The open file, shared by the spool and a write in flight, so that the reader's going
// away never closes it under that write. It holds its place among the files open.
struct File {
    explicit File(int fd) : fd(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        ::close(fd);
        give_file_place();
    }
    const int fd;
};

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// The free space the spools have left on their file system. It is measured (statvfs) as a
// file is made, and again once the spools have written `remeasure_bytes` into their files
// or `remeasure_after` has passed (the database and the log may write there too); between
// measures each write lessens it by its bytes. So a part of an answer costs no call into the
// file system (a local one answers in under a microsecond, a thirtieth of a 64 KiB part's
// write, but a network one in a round trip), and the spools together go below the reserve
// only by what others wrote since the last measure.
class FreeSpace {
public:
    static constexpr std::uint64_t remeasure_bytes = 16 * mib;
    static constexpr std::chrono::seconds remeasure_after{1};

    // Why `size` more bytes may not go to a file in `directory`; empty when they may.
    // `measure`: measure now, whatever was measured before.
    std::string refusal(const std::filesystem::path& directory, const DiskReserve& reserve, std::uint64_t size,
                        bool measure) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (measure || !known_ || directory != directory_ || written_ + size > remeasure_bytes ||
            now - measured_ >= remeasure_after) {
            struct statvfs figures {};
            if (::statvfs(directory.c_str(), &figures) != 0) {
                // Not measured: the making or writing of the file says what is wrong.
                known_ = false;
                return {};
            }
            directory_ = directory;
            size_ = std::uint64_t{figures.f_blocks} * figures.f_frsize;
            free_ = std::uint64_t{figures.f_bavail} * figures.f_frsize;
            written_ = 0;
            measured_ = now;
            known_ = true;
        }
        const auto left = free_ - std::min(free_, written_);
        const auto kept = reserve.of(size_);
        if (left < kept || left - kept < size) {
            return fmt::format(
                "Свободное место в {} ({} из {}) меньше запаса для временных файлов ответов ({}: {} % файловой "
                "системы, не меньше {}); временный файл ответа не пишется",
                directory.string(), text::byte_size_text(left), text::byte_size_text(size_), text::byte_size_text(kept),
                reserve.percent, text::byte_size_text(reserve.at_least));
        }
        written_ += size;
        return {};
    }

private:
    std::mutex mutex_;
    std::filesystem::path directory_;  // of the last measure
    std::uint64_t size_ = 0;           // the file system's bytes
    std::uint64_t free_ = 0;           // free for an unprivileged writer, when measured
    std::uint64_t written_ = 0;        // by the spools since
    std::chrono::steady_clock::time_point measured_;
    bool known_ = false;
};

FreeSpace& free_space() {
    // Never destroyed, as the write threads.
    static auto* space = new FreeSpace;
    return *space;
}

// One write into the file, on the write threads.
struct FileWrite {
    std::shared_ptr<File> file;  // the spool's, or one made here when it had none; none when none was made
    std::size_t done = 0;        // bytes written
    std::string failure;         // why the file could not be made or written
    std::string bytes;           // those of the write, handed back
};

FileWrite write_file(std::shared_ptr<File> file, const std::filesystem::path& directory, const DiskReserve& reserve,
                     std::size_t open_files, bool empty_first, std::uint64_t offset, std::string data) {
    FileWrite result;
    result.bytes = std::move(data);
    const auto& bytes = result.bytes;
    result.file = file;
    // All of the file has been read: its blocks go back, even when no more bytes may go in
    // (the disk is short of room), and it fills again from its start.
    if (file && empty_first && ::ftruncate(file->fd, 0) != 0) {
        result.failure = fmt::format("Не удалось записать временный файл ответа: {}", errno_text(errno));
        return result;
    }
    if (!file && !take_file_place(open_files)) {
        result.failure = fmt::format("Открыто временных файлов ответов: {}, больше сервер не открывает", open_files);
        return result;
    }
    result.failure = free_space().refusal(directory, reserve, bytes.size(), !file);
    if (!result.failure.empty() && !file) give_file_place();
    if (!result.failure.empty()) return result;
    if (!file) {
        std::string reason;
        const int fd = open_nameless(directory, reason);
        if (fd < 0) {
            give_file_place();
            result.failure =
                fmt::format("Не удалось создать временный файл ответа в {}: {}", directory.string(), reason);
            return result;
        }
        file = std::make_shared<File>(fd);
        result.file = file;
    }
    while (result.done < bytes.size()) {
        const auto n = ::pwrite(file->fd, bytes.data() + result.done, bytes.size() - result.done,
                                static_cast<off_t>(offset + result.done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result.failure =
                fmt::format("Не удалось записать временный файл ответа: {}", errno_text(n < 0 ? errno : ENOSPC));
            break;
        }
        result.done += static_cast<std::size_t>(n);
    }
    return result;
}

// Unread bytes in the files of every spool.
std::atomic<std::uint64_t> files_held{0};

}  // namespace

struct AnswerSpool::State {
    State(std::string request, SpoolLimits limits)
        : request(std::move(request)), limits(std::move(limits)), directory(spool_directory(this->limits)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { drop_file_bytes(); }

    // The file's unread bytes are no longer counted (they are dropped).
    void drop_file_bytes() {
        files_held -= in_file;
        if (limits.share) limits.share->remove(in_file);
        in_file = 0;
    }

    // `size` bytes more in the file, or fewer read from it, in every count of them.
    void count_in_file(std::uint64_t size) {
        in_file += size;
        files_held += size;
        if (limits.share) limits.share->add(size);
    }
    void count_read_from_file(std::uint64_t size) {
        in_file -= size;
        files_held -= size;
        if (limits.share) limits.share->remove(size);
    }

    // Unread bytes in order: each in memory, or a range of the file.
    struct Segment {
        std::string bytes;         // in memory when `length` is 0
        std::uint64_t offset = 0;  // in the file
        std::uint64_t length = 0;  // in the file; 0 for memory
    };

    enum class Place { memory, file, wait };

    const std::string request;  // as log lines name it
    const SpoolLimits limits;
    const std::filesystem::path directory;
    mutable std::mutex mutex;
    std::deque<Segment> segments;
    std::size_t memory = 0;      // unread bytes in memory
    std::uint64_t in_file = 0;   // unread bytes in the file
    std::uint64_t file_end = 0;  // where the next bytes go in the file
    std::shared_ptr<File> file;
    bool file_failed = false;  // no file could be made or written: memory alone
    bool finished = false;
    bool reader_gone = false;
    std::exception_ptr failure;
    async::Notify data;  // to the reader: bytes, the end or a failure
    async::Notify room;  // to the maker: bytes read, or the reader gone

    // Where `size` more bytes go now.
    Place place_for(std::size_t size) const {
        if (memory + size <= limits.memory) return Place::memory;
        const bool file_room = !file_failed && (!limits.share || limits.share->fits(size));
        if (file_room && (in_file == 0 || in_file + size <= limits.file)) return Place::file;
        // Without a file (or without room in its group's, and nothing in its own left to read)
        // the memory is all there is: bytes larger than its bound go in once the reader has
        // taken what was there, so that the maker never waits for good.
        if (memory == 0 && (file_failed || in_file == 0)) return Place::memory;
        return Place::wait;
    }

    void place_in_memory(std::string bytes) {
        memory += bytes.size();
        segments.push_back({std::move(bytes), 0, 0});
    }

    void place_in_file(std::uint64_t offset, std::size_t length) {
        if (length == 0) return;
        if (!segments.empty() && segments.back().length > 0 &&
            segments.back().offset + segments.back().length == offset) {
            segments.back().length += length;
        } else {
            segments.push_back({{}, offset, length});
        }
        file_end = offset + length;
        count_in_file(length);
    }

    // The next unread bytes; nullopt when there are none.
    std::optional<std::string> take() {
        if (segments.empty()) return std::nullopt;
        auto& front = segments.front();
        if (front.length == 0) {
            std::string bytes = std::move(front.bytes);
            memory -= bytes.size();
            segments.pop_front();
            return bytes;
        }
        std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(front.length, limits.read_part)), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n =
                ::pread(file->fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(front.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                throw zav::Error(
                    fmt::format("Не удалось прочитать временный файл ответа: {}", errno_text(n < 0 ? errno : EIO)));
            }
            done += static_cast<std::size_t>(n);
        }
        front.offset += done;
        front.length -= done;
        count_read_from_file(done);
        if (front.length == 0) segments.pop_front();
        return bytes;
    }
};

AnswerSpool::AnswerSpool(std::string request, SpoolLimits limits)
    : state_(std::make_unique<State>(std::move(request), std::move(limits))) {}
AnswerSpool::~AnswerSpool() = default;

std::shared_ptr<AnswerSpool> AnswerSpool::make(std::string request, SpoolLimits limits) {
    return std::shared_ptr<AnswerSpool>(new AnswerSpool(std::move(request), std::move(limits)));
}

boost::asio::awaitable<bool> AnswerSpool::write(std::string bytes) {
    auto& s = *state_;
    while (!bytes.empty()) {
        std::shared_ptr<File> file;
        std::uint64_t offset = 0;
        bool empty_first = false;
        bool to_file = false;
        {
            std::lock_guard lock(s.mutex);
            if (s.reader_gone) co_return false;
            const auto place = s.place_for(bytes.size());
            if (place == State::Place::memory) {
                s.place_in_memory(std::move(bytes));
                s.data.notify();
                co_return true;
            }
            if (place == State::Place::file) {
                if (files_held.load() + bytes.size() > s.limits.all_files) {
                    throw zav::Error(fmt::format(
                        "Временные файлы ответов заняли {} МиБ, предел для всех ответов сервера; ответ прерван",
                        s.limits.all_files >> 20));
                }
                file = s.file;
                empty_first = s.in_file == 0 && s.file_end > 0;
                offset = empty_first ? 0 : s.file_end;
                to_file = true;
            }
        }
        if (!to_file) {
            co_await s.room.notified();
            continue;
        }
        auto task = boost::asio::co_spawn(
            write_threads(),
            [file = std::move(file), directory = s.directory, reserve = s.limits.reserve,
             open_files = s.limits.open_files, empty_first, offset,
             bytes = std::move(bytes)]() mutable -> boost::asio::awaitable<FileWrite> {
                co_return write_file(std::move(file), directory, reserve, open_files, empty_first, offset,
                                     std::move(bytes));
            },
            boost::asio::use_awaitable);
        auto written = co_await std::move(task);
        std::lock_guard lock(s.mutex);
        if (s.reader_gone) co_return false;  // the file goes with the last holder
        if (!s.file && written.file) s.file = written.file;
        if (empty_first && written.file) s.file_end = 0;
        s.place_in_file(offset, written.done);
        bytes = std::move(written.bytes);
        bytes.erase(0, written.done);
        if (!written.failure.empty()) {
            // The file keeps its unread bytes; nothing more goes into it.
            log.warn("{}; ответ на {} передаётся со скоростью клиента", written.failure, s.request);
            s.file_failed = true;
        }
        s.data.notify();
    }
    co_return true;
}

void AnswerSpool::finish() {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
    state_->data.notify();
}

void AnswerSpool::fail(std::exception_ptr error) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(error);
    state_->data.notify();
}

bool AnswerSpool::reader_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->reader_gone;
}

std::uint64_t AnswerSpool::all_files_held() noexcept { return files_held.load(); }

std::size_t AnswerSpool::files_open() noexcept { return open_files_now.load(); }

AnswerSpool::Held AnswerSpool::held() const {
    std::lock_guard lock(state_->mutex);
    return {state_->memory, state_->in_file, state_->file != nullptr};
}

AnswerSpool::Reader::~Reader() {
    if (!spool_) return;
    auto& s = *spool_->state_;
    std::lock_guard lock(s.mutex);
    s.reader_gone = true;
    s.segments.clear();
    s.memory = 0;
    s.drop_file_bytes();
    s.file.reset();  // closed now, or by a write in flight when it ends
    s.room.notify();
}

boost::asio::awaitable<std::optional<std::string>> AnswerSpool::Reader::read() {
    auto& s = *spool_->state_;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (auto bytes = s.take()) {
                s.room.notify();
                co_return bytes;
            }
            if (s.failure) std::rethrow_exception(s.failure);
            if (s.finished) co_return std::nullopt;
        }
        co_await s.data.notified();
    }
}

}  // namespace zav::api
