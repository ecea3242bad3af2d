/*
 * Counts the frames of each WebSocket message in a raw byte stream without keeping payloads.
 * take() accepts chunks cut anywhere: it gathers a frame's head byte by byte, frame_read() decodes
 * it, and the payload is then skipped.
 */
#include "api/ws/frame_tally.hpp"

#include <algorithm>

namespace zav::api {

bool FrameTally::take(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && !exceeded_) {
        if (payload_left_ != 0) {
            const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, bytes.size()));
            payload_left_ -= skip;
            bytes = bytes.subspan(skip);
            continue;
        }
        head_[head_size_++] = bytes.front();
        bytes = bytes.subspan(1);
        if (head_size_ == 2) {
            const auto length = head_[1] & 0x7f;
            // A second byte of 0xFE gives 2 + 2 (extended length) + 4 (mask) = 8 bytes.
            head_length_ = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((head_[1] & 0x80) != 0 ? 4 : 0);
        }
        if (head_size_ >= 2 && head_size_ == head_length_) frame_read();
    }
    return !exceeded_;
}

void FrameTally::frame_read() {
    const bool fin = (head_[0] & 0x80) != 0;
    const bool control = (head_[0] & 0x08) != 0;
    std::uint64_t length = head_[1] & 0x7f;
    if (length >= 126) {
        const std::size_t width = length == 126 ? 2 : 8;
        length = 0;
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | head_[2 + i];
    }
    payload_left_ = length;
    head_size_ = 0;
    head_length_ = 2;
    // Control frames may arrive between a message's fragments: there they count towards it, but
    // they neither start nor end one.
    if (control) {
        if (!in_message_) return;
    } else if (!in_message_) {
        in_message_ = true;
        frames_ = 0;
    }
    // Exactly most_ frames still pass.
    if (++frames_ > most_) exceeded_ = true;
    if (!control && fin) in_message_ = false;
}

}  // namespace zav::api
