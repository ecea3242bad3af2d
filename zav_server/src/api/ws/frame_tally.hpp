#pragma once
// The frames of a live-channel message, counted in the bytes the client sends, as they arrive
// from the socket: a message of many empty or tiny frames costs the server a frame's work for
// each, which its bytes do not bound (Beast reads on over empty frames within one read).
// Frames are counted from a message's first data frame to its last (FIN), with the control
// frames that arrive between them; control frames between messages are not counted.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::api {

class FrameTally {
public:
    explicit FrameTally(std::size_t most_frames) : most_(most_frames) {}

    // Takes the next bytes read from the client. False once a message has had more than the
    // most frames (and for every call after that).
    bool take(std::span<const std::uint8_t> bytes);
    bool exceeded() const { return exceeded_; }

private:
    void frame_read();

    const std::size_t most_;
    std::uint8_t head_[14] = {};   // the frame head being read
    std::size_t head_size_ = 0;    // bytes of it read
    std::size_t head_length_ = 2;  // its whole length, known from its second byte
    std::uint64_t payload_left_ = 0;
    bool in_message_ = false;
    std::size_t frames_ = 0;  // of the message being received
    bool exceeded_ = false;
};

}  // namespace zav::api
