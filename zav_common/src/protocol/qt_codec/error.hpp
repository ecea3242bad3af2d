#pragma once
// The one error of the frame and binary-JSON decoder, thrown by every decoding function.

#include "error/error.hpp"

#include <cstdint>
#include <string>

namespace zav::protocol {

class QtCodecError : public zav::Error {
public:
    enum class Kind : std::uint8_t { UnexpectedEnd, InvalidUtf16, InvalidBinaryJson, OddUtf16Length, TooLarge };

    // "Неожиданный конец данных: ожидалось {expected} байт, доступно {available}"
    static QtCodecError unexpected_end(std::uint64_t expected, std::uint64_t available);
    // "Некорректные UTF-16 данные"
    static QtCodecError invalid_utf16();
    // "Некорректный бинарный JSON: {detail}"
    static QtCodecError invalid_binary_json(std::string detail);
    // "Нечётная длина UTF-16 данных: {length}"
    static QtCodecError odd_utf16_length(std::uint64_t length);
    // "Сообщение слишком велико: его значения заняли бы более {room} байт памяти (...)", for a
    // message whose values would take more than message_value_room (qjson.hpp).
    static QtCodecError too_large(std::uint64_t room);

    Kind kind() const noexcept { return kind_; }
    // The text of an InvalidBinaryJson error without its prefix; empty for the others.
    const std::string& detail() const noexcept { return detail_; }

private:
    QtCodecError(Kind kind, std::string message, std::string detail = {})
        : zav::Error(std::move(message)), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace zav::protocol
