/*
 * Flattens a chain of errors into plain texts when a cause is wrapped, so the cause object need
 * not outlive the constructor.
 */
#include "error/error.hpp"

namespace zav {

Error::Error(std::string message, const std::exception& cause) : message_(std::move(message)) {
    causes_.emplace_back(cause.what());
    // what() gives an inner Error's outermost message only, so its own causes are copied in behind
    // it.
    if (auto* inner = dynamic_cast<const Error*>(&cause)) {
        causes_.insert(causes_.end(), inner->causes_.begin(), inner->causes_.end());
    }
}

std::string Error::full_text() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": ";
        text += cause;
    }
    return text;
}

}  // namespace zav
