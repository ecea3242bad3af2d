#include "json/reader.hpp"

namespace zav::json {

struct Reader::Impl {
    std::string_view text;
};

namespace {
[[noreturn]] void todo() { throw DecodeError("JSON reader not ready"); }
}  // namespace

Reader::Reader(std::string_view text) : impl_(std::make_unique<Impl>(Impl{text})) {}
Reader::~Reader() = default;
Kind Reader::peek() { todo(); }
bool Reader::read_null() { todo(); }
bool Reader::read_bool() { todo(); }
std::string Reader::read_string() { todo(); }
std::uint8_t Reader::read_u8() { todo(); }
std::uint16_t Reader::read_u16() { todo(); }
std::uint32_t Reader::read_u32() { todo(); }
std::uint64_t Reader::read_u64() { todo(); }
std::int32_t Reader::read_i32() { todo(); }
std::int64_t Reader::read_i64() { todo(); }
double Reader::read_f64() { todo(); }
float Reader::read_f32() { todo(); }
Value Reader::read_value() { todo(); }
void Reader::skip() { todo(); }
std::size_t Reader::read_unit_variant(std::span<const std::string_view>) { todo(); }
std::size_t Reader::begin_variant(std::span<const std::string_view>) { todo(); }
void Reader::end_variant() { todo(); }
std::size_t Reader::variant_index(std::string_view, std::span<const std::string_view>) { todo(); }
void Reader::begin_array(std::string_view) { todo(); }
bool Reader::next_element() { todo(); }
void Reader::begin_object(std::string_view) { todo(); }
std::optional<std::string> Reader::next_key() { todo(); }
std::map<std::string, bool> Reader::read_bool_map() { todo(); }
void Reader::finish() { todo(); }
void Reader::fail(const DecodeError& error) { throw error; }
void Reader::fail_invalid_type(std::string_view unexpected, std::string_view expected) {
    throw decode::invalid_type(unexpected, expected);
}
void read_record(Reader&, const RecordSpec&, FunctionRef<void(std::size_t)>) { todo(); }
Value parse_value(std::string_view) { todo(); }

}  // namespace zav::json
