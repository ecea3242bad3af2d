#pragma once
// The error type of the whole server: a message plus the chain of underlying causes.
//
// Failures travel as exceptions of this type (or a subclass) and are caught where
// they turn into something else: an HTTP answer, a reading status, the fatal banner.
// `what()` is the outermost message only; `full_text()` adds the causes.

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zav {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, const std::exception& cause);

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

    // Messages of the causes, outermost first; empty when this error has none.
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // "message: cause: cause ..." for logs that want the whole story.
    std::string full_text() const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

}  // namespace zav
