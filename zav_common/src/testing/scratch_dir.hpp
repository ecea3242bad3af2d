#pragma once
// A test's scratch directory in the temporary directory, named after the running test and
// the test process and removed with the object, so that a test's files go with it:
//
//     const shell::ScratchDir dir("zav_startup_");   // /tmp/zav_startup_<pid>_<test name>
//     std::ofstream(dir.path() / "config.json") << ...;

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zav::shell {

class ScratchDir {
public:
    explicit ScratchDir(std::string_view prefix) {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');  // a parameterised test's name
        path_ =
            std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace zav::shell
