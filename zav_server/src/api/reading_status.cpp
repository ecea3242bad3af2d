#include "api/reading_status.hpp"

#include "api/answer_places.hpp"
#include "db/archive_status.hpp"
#include "records/device_reading_status.hpp"

#include <algorithm>
#include <utility>

namespace zav::api {

namespace {

// A part of a long text sent at once: one write, as a list answer's part.
constexpr std::size_t part_size = 64 * 1024;

// What a long answer keeps while its client reads: its owner's place and the shared text.
struct TextSender {
    TextSender(AnswerPlaces::Place place, std::shared_ptr<const std::string> text)
        : place(std::move(place)), text(std::move(text)) {}
    AnswerPlaces::Place place;  // given back once the answer is sent or its client has gone
    std::shared_ptr<const std::string> text;
    std::size_t sent = 0;
};

boost::asio::awaitable<std::optional<std::string>> next_part(std::shared_ptr<TextSender> sender) {
    if (sender->sent == sender->text->size()) co_return std::nullopt;
    const auto size = std::min(part_size, sender->text->size() - sender->sent);
    std::string part = sender->text->substr(sender->sent, size);
    sender->sent += size;
    co_return part;
}

}  // namespace

std::optional<Response> refuse_reading_status_period(const ReadingStatusQuery& query) {
    if (query.month && (*query.month < 1 || *query.month > 12)) return query_rejection("month: out of range 1..12");
    if (query.year) {
        // The month after must be a calendar month too (December of the last year is not).
        const bool december = query.month.value_or(DateTime::now().month()) == 12;
        if (*query.year < DateTime::min_year || *query.year > DateTime::max_year ||
            (december && *query.year == DateTime::max_year))
            return query_rejection("year: out of range");
    }
    return std::nullopt;
}

boost::asio::awaitable<std::string> reading_status_text(const db::Database& db, std::int32_t year,
                                                        std::uint32_t month) {
    auto task = db::get_reading_statuses(db, year, month);
    const auto statuses = co_await std::move(task);
    co_return array_response_json("statuses", statuses, records::write_device_reading_status);
}

boost::asio::awaitable<Response> get_reading_status(MonthSummaries& summaries, AnswerPlaces& places,
                                                    const Request& request,
                                                    Query<ReadingStatusQuery, refuse_reading_status_period> query) {
    // A place of its owner, as a list answer, kept until the answer is sent.
    auto owner = answer_owner(request);
    auto take = places.take(owner);
    auto place = co_await std::move(take);
    if (!place) co_return answer_places_refusal(places, owner);
    const auto today = DateTime::now().civil();
    auto task =
        summaries.text(query->year.value_or(static_cast<std::int32_t>(today.year)), query->month.value_or(today.month));
    auto text = co_await std::move(task);
    if (text->size() <= part_size) co_return Response::json(*text);
    // Long: sent in parts from the shared text, never a copy of it.
    auto sender = std::make_shared<TextSender>(std::move(*place), std::move(text));
    auto response = Response::json({});
    response.stream = [sender = std::move(sender)] { return next_part(sender); };
    co_return response;
}

}  // namespace zav::api
