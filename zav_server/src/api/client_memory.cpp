/*
 * Moves a room between owners and gives it back once: the source of a move loses its keeper, so
 * its own later reset gives nothing back.
 */
#include "api/client_memory.hpp"

namespace zav::api {

Room::Room(Room&& other) noexcept
    : keeper_(other.keeper_), size_(other.size_), allowance_(other.allowance_), part_(other.part_) {
    other.keeper_ = nullptr;
    other.size_ = other.allowance_ = 0;
}

Room& Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        // What this room held goes back before it takes over the other's.
        reset();
        keeper_ = other.keeper_;
        size_ = other.size_;
        allowance_ = other.allowance_;
        part_ = other.part_;
        other.keeper_ = nullptr;
        other.size_ = other.allowance_ = 0;
    }
    return *this;
}

void Room::reset() {
    if (keeper_ != nullptr) keeper_->give_back(*this);
    keeper_ = nullptr;
    size_ = allowance_ = 0;
}

}  // namespace zav::api
