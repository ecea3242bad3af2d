#include "tcp_poller/session_log.hpp"

#include "db/records.hpp"
#include "tcp_poller/exchange_recorder.hpp"
#include "tcp_poller/poller_common.hpp"
#include "tcp_poller/saver.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace zav::tcp_poller {

namespace {

// The keys of a stored line, its array index and its number, rounded up to also cover the
// entry in memory beside its text.
constexpr std::size_t line_overhead = 64;

// The line that names the exchanges left out, or none.
std::optional<records::LogEntry> exchanges_note(const modbus::ExchangeLog& exchanges) {
    const auto k = exchanges.left_out();
    if (k == 0) return std::nullopt;
    const std::uint64_t n = exchanges.first_kept();
    return records::LogEntry{
        clamp32(n),
        fmt::format("Лог сокращён: обмены {}–{} не сохранены ({} из {}), сохранены первые {} и последние {}", n,
                    n + k - 1, k, exchanges.seen(), n, exchanges.size() - n)};
}

}  // namespace

std::size_t line_cost(const std::string& text) { return line_overhead + text.size(); }

void LogLines::add(std::uint64_t after, const std::string& text) {
    auto kept = text.size() <= text_most_ ? text : text::clip_utf8(text, text_most_);
    const auto cost = line_cost(kept);
    push(records::LogEntry{clamp32(after), std::move(kept)}, cost);
}

void LogLines::add_all(std::uint64_t after, const LogLines& texts) {
    for (std::size_t i = 0; i < texts.first_kept(); ++i) add(after, texts[i].text);
    skip(texts.left_out());
    for (std::size_t i = texts.first_kept(); i < texts.size(); ++i) add(after, texts[i].text);
}

void complete_protocol_log(records::ProtocolLog& log, const modbus::ExchangeLog& exchanges, const LogLines& lines) {
    log.exchanges = build_exchange_entries(exchanges, log);
    std::vector<records::LogEntry> out(lines.begin(), lines.end());
    if (lines.left_out() > 0) {
        // Where the lines left out were: after the kept start, at the number of its last line.
        const auto gap = lines.first_kept();
        const std::uint32_t after = gap > 0 ? lines[gap - 1].after_sequence : 0;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(gap),
                   records::LogEntry{after, fmt::format("Лог сокращён: строки не сохранены ({} из {})",
                                                        lines.left_out(), lines.seen())});
    }
    if (auto note = exchanges_note(exchanges)) {
        // After the lines at the kept start's exchanges, before those of the first left out.
        const auto at =
            std::upper_bound(out.begin(), out.end(), note->after_sequence,
                             [](std::uint32_t n, const records::LogEntry& e) { return n < e.after_sequence; });
        out.insert(at, std::move(*note));
    }
    log.log_lines = std::move(out);
}

boost::asio::awaitable<void> store_protocol_log(const db::Database& db, const records::ProtocolLog& log,
                                                db::DbWriteRetry retry) {
    std::optional<std::string> refused;
    std::optional<bson::Document> document;
    try {
        document = db::with_own_id(records::protocol_log_to_bson(log));  // the same "_id" in every try
    } catch (const std::exception& e) {
        refused = e.what();
    }
    if (refused) {
        detail::log().error("Ошибка сохранения лога протокола: {}", *refused);
        co_return;
    }
    auto write = [&]() -> boost::asio::awaitable<void> {
        auto task = db::insert_protocol_log_repeatable(db, *document);
        co_await std::move(task);
    };
    auto stored = detail::retry_db_write(retry, "Сохранение лога протокола", write);
    const auto result = co_await std::move(stored);
    if (result.failure) {
        detail::log().error("Ошибка сохранения лога протокола: {} (попыток: {})", *result.failure, result.tries);
    }
}

}  // namespace zav::tcp_poller
