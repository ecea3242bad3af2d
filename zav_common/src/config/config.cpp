/*
 * Finds, reads and replaces the server's JSON configuration through POSIX calls. Loading first
 * settles on one file, then turns its bytes into text and the text into a record; a failure at
 * either step is logged and leaves the defaults, with no second candidate tried. Saving throws
 * instead: it re-reads the file it is about to replace, refuses if that does not parse, and swaps
 * in a finished temporary file. Both directions use the same raw reader and JSON parser, so they
 * agree on what counts as a usable file.
 */
#include "config/config.hpp"

#include "error/error.hpp"
#include "log/log.hpp"
#include "text/utf8.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zav::config {
namespace {

spdlog::logger& log() {
    static auto& logger = zav::log::target("zav_common::config");
    return logger;
}

std::string os_error_text(int error) { return std::strerror(error); }

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string home_directory() {
    if (auto home = env("HOME"); !home.empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The fields of entry point into buffer, so the path is copied into the returned string while
    // buffer still exists. A failed lookup or a user without an entry ends in the empty string.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

// stat follows links, so a dangling link counts as missing, and so does a path that stat cannot
// reach for another reason.
bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The whole file as text, or the reason it cannot be had.
struct FileText {
    std::string text;
    std::string error;  // empty on success
};

// Returns the error instead of throwing, so loading can log it and saving can wrap it. After a
// failure text may hold part of the file, so callers test error first.
FileText read_text(const std::filesystem::path& path) {
    FileText result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.error = os_error_text(errno);
        return result;
    }
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = os_error_text(errno);
            break;
        }
        if (n == 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (result.error.empty() && !zav::text::is_valid_utf8(result.text)) {
        result.error = "stream did not contain valid UTF-8";
    }
    return result;
}

void write_all(int fd, std::string_view text, const std::filesystem::path& path) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw zav::Error(fmt::format("{}: {}", path.string(), os_error_text(errno)));
        }
        // write may take only part of the text: if 60 of 100 bytes went out, the next round offers
        // the remaining 40.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Recurses up to the nearest existing ancestor and creates on the way back, so for a/b it makes a
// first. The empty parent of a bare file name ends it at once.
void make_private_directories(const std::filesystem::path& dir) {
    if (dir.empty() || path_exists(dir)) return;
    make_private_directories(dir.parent_path());
    // The file may hold the token secret and the database password: keep its directory private.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw zav::Error(fmt::format("{}: {}", dir.string(), os_error_text(errno)));
    }
}

}  // namespace

std::string default_murvo_connection() { return "ws://127.0.0.1:9344"; }

// HOME=/home/u gives /home/u/.config/murvo-zav/zavserver.json. A relative XDG_CONFIG_HOME is
// ignored, and with no home at all the path starts at the working directory.
std::filesystem::path user_config_path() {
    std::string dir = ".";
    if (auto xdg = env("XDG_CONFIG_HOME"); !xdg.empty() && xdg.front() == '/') {
        dir = xdg;
    } else if (auto home = home_directory(); !home.empty()) {
        dir = home;
        if (dir.back() != '/') dir += '/';
        dir += ".config";
    }
    if (dir.back() != '/') dir += '/';
    return std::filesystem::path(dir + "murvo-zav/zavserver.json");
}

LoadOutcome load_config(const std::optional<std::filesystem::path>& path) {
    std::optional<std::filesystem::path> file = path;
    if (!file) {
        if (auto user = user_config_path(); path_exists(user)) {
            file = user;
        } else if (path_exists(system_config_path)) {
            file = system_config_path;
        }
    }
    LoadOutcome outcome;
    if (!file) {
        log().info("Конфигурационный файл не найден, используются значения по умолчанию");
        return outcome;
    }
    // Set before the read, so that the caller learns which file failed.
    outcome.file = file;
    auto content = read_text(*file);
    if (!content.error.empty()) {
        log().warn("Не удалось прочитать {}: {}. Используются значения по умолчанию", file->string(), content.error);
        outcome.failed = true;
        return outcome;
    }
    try {
        // The assignment happens only once parsing has returned, so an exception leaves the
        // defaults whole.
        outcome.config = server_config_from_json(content.text);
    } catch (const std::exception& e) {
        log().warn("Ошибка разбора конфигурации {}: {}. Используются значения по умолчанию", file->string(), e.what());
        outcome.failed = true;
        return outcome;
    }
    log().info("Конфигурация загружена из {}", file->string());
    return outcome;
}

ServerConfig ServerConfig::load(const std::optional<std::filesystem::path>& path) { return load_config(path).config; }

ServerConfig ServerConfig::load_from(const std::filesystem::path& path) { return load_config(path).config; }

void ServerConfig::save(const std::filesystem::path& requested) const {
    // Replace the file a symbolic link points to, not the link.
    std::filesystem::path path = requested;
    std::error_code ec;
    if (std::filesystem::is_symlink(requested, ec)) {
        auto target = std::filesystem::canonical(requested, ec);
        if (!ec) path = target;
    }

    mode_t mode = 0600;
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0) {
        // An existing file that we cannot read or understand is the operator's; never overwrite it.
        auto content = read_text(path);
        if (!content.error.empty()) {
            throw zav::Error(fmt::format("Файл конфигурации {} не перезаписан: не удалось прочитать ({})",
                                         path.string(), content.error));
        }
        try {
            (void)server_config_from_json(content.text);
        } catch (const std::exception& e) {
            throw zav::Error(
                fmt::format("Файл конфигурации {} не перезаписан: ошибка разбора ({})", path.string(), e.what()));
        }
        // Drops the file type and keeps the permission bits: 0100640 becomes 0640.
        mode = info.st_mode & 07777;
    }

    make_private_directories(path.parent_path());
    const std::string text = to_json(*this, true);

    // Write beside the target and rename over it, so that a crash never leaves half a file.
    std::string temp = path.string() + ".tmpXXXXXX";
    // mkstemp replaces the X's in temp itself, so temp names the real file from here on. Being in
    // the target's directory keeps the rename within one file system.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw zav::Error(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    try {
        // mkstemp creates the file for its owner alone, so a kept mode such as 0640 has to be set
        // explicitly.
        if (::fchmod(fd, mode) != 0) throw zav::Error(fmt::format("{}: {}", temp, os_error_text(errno)));
        write_all(fd, text, temp);
        // The data must be on disk before the rename, or a crash could leave the final name on
        // incomplete contents.
        if (::fsync(fd) != 0) throw zav::Error(fmt::format("{}: {}", temp, os_error_text(errno)));
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        // Saved first because unlink may change errno.
        const int error = errno;
        ::unlink(temp.c_str());
        throw zav::Error(fmt::format("{}: {}", path.string(), os_error_text(error)));
    }
}

void ServerConfig::save_to_user_path() const { save(user_config_path()); }

}  // namespace zav::config
