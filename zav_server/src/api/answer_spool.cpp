#include "api/answer_spool.hpp"

#include "async/notify.hpp"
#include "error/error.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace zav::api {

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

}  // namespace

struct AnswerSpool::State {
    explicit State(SpoolLimits limits) : limits(std::move(limits)) {}
    ~State() { close_file(); }

    // Unread bytes in order: each in memory, or a range of the file.
    struct Segment {
        std::string bytes;         // in memory when `length` is 0
        std::uint64_t offset = 0;  // in the file
        std::uint64_t length = 0;  // in the file; 0 for memory
    };

    const SpoolLimits limits;
    mutable std::mutex mutex;
    std::deque<Segment> segments;
    std::size_t memory = 0;      // unread bytes in memory
    std::uint64_t in_file = 0;   // unread bytes in the file
    std::uint64_t file_end = 0;  // where the next bytes go in the file
    int fd = -1;
    bool file_failed = false;  // no file could be made or written: memory alone
    bool finished = false;
    bool reader_gone = false;
    std::exception_ptr failure;
    async::Notify data;  // to the reader: bytes, the end or a failure
    async::Notify room;  // to the maker: bytes read, or the reader gone

    void close_file() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    void give_up_file(const std::string& what) {
        log.warn("{}; ответ передаётся со скоростью клиента", what);
        file_failed = true;
        close_file();
    }

    // Appends `bytes` at the end of the file; false when nothing could be written. What was
    // written before a failure stays in the file, `bytes` keeps the rest.
    bool append_to_file(std::string& bytes) {
        if (fd < 0) {
            std::string reason;
            const auto directory = spool_directory(limits);
            fd = open_nameless(directory, reason);
            if (fd < 0) {
                give_up_file(
                    fmt::format("Не удалось создать временный файл ответа в {}: {}", directory.string(), reason));
                return false;
            }
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            const auto n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(file_end + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                if (done > 0) place_in_file(done);
                bytes.erase(0, done);
                // The file keeps its unread bytes; nothing more goes into it.
                log.warn("Не удалось записать временный файл ответа: {}; ответ передаётся со скоростью клиента",
                         errno_text(error));
                file_failed = true;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        place_in_file(done);
        return true;
    }

    void place_in_file(std::size_t length) {
        if (!segments.empty() && segments.back().length > 0 &&
            segments.back().offset + segments.back().length == file_end) {
            segments.back().length += length;
        } else {
            segments.push_back({{}, file_end, length});
        }
        file_end += length;
        in_file += length;
    }

    void place_in_memory(std::string bytes) {
        memory += bytes.size();
        segments.push_back({std::move(bytes), 0, 0});
    }

    // Places `bytes` where there is room; false when the maker must wait for the reader.
    bool place(std::string& bytes) {
        if (memory + bytes.size() <= limits.memory) {
            place_in_memory(std::move(bytes));
            return true;
        }
        if (!file_failed && (in_file == 0 || in_file + bytes.size() <= limits.file)) {
            if (append_to_file(bytes)) return true;
            if (bytes.empty()) return true;
        }
        // Without a file the memory is all there is: bytes larger than its bound go in once
        // the reader has taken what was there, so that the maker never waits for good.
        if (file_failed && memory == 0) {
            place_in_memory(std::move(bytes));
            return true;
        }
        return false;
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
                ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(front.offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                throw zav::Error(
                    fmt::format("Не удалось прочитать временный файл ответа: {}", errno_text(n < 0 ? errno : EIO)));
            }
            done += static_cast<std::size_t>(n);
        }
        front.offset += done;
        front.length -= done;
        in_file -= done;
        if (front.length == 0) segments.pop_front();
        if (in_file == 0 && file_end > 0 && fd >= 0) {
            // All of the file is read: its blocks go back, and it fills again from its start.
            if (::ftruncate(fd, 0) == 0) file_end = 0;
        }
        return bytes;
    }
};

AnswerSpool::AnswerSpool(SpoolLimits limits) : state_(std::make_unique<State>(std::move(limits))) {}
AnswerSpool::~AnswerSpool() = default;

std::shared_ptr<AnswerSpool> AnswerSpool::make(SpoolLimits limits) {
    return std::shared_ptr<AnswerSpool>(new AnswerSpool(std::move(limits)));
}

boost::asio::awaitable<bool> AnswerSpool::write(std::string bytes) {
    auto& s = *state_;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.reader_gone) co_return false;
            if (bytes.empty() || s.place(bytes)) {
                s.data.notify();
                co_return true;
            }
        }
        co_await s.room.notified();
    }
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

AnswerSpool::Held AnswerSpool::held() const {
    std::lock_guard lock(state_->mutex);
    return {state_->memory, state_->file_end, state_->fd >= 0};
}

AnswerSpool::Reader::~Reader() {
    if (!spool_) return;
    auto& s = *spool_->state_;
    std::lock_guard lock(s.mutex);
    s.reader_gone = true;
    s.segments.clear();
    s.memory = 0;
    s.in_file = 0;
    s.close_file();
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
