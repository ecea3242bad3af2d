/*
 * Names the owner whose places a list answer takes and builds the 429 for one refused; the owner's
 * account flag, set by the first function, picks the wording in the second.
 */
#include "api/answer_places.hpp"

#include "auth/password.hpp"

#include <algorithm>
#include <string>
#include <utility>

namespace zav::api {

AnswerOwner answer_owner(const Request& request) {
    if (request.auth) return {request.auth->id, request.auth->username, true};
    auto network = auth::hashing_client(request.client_address);
    // Only the shown name gets the placeholder; the key stays empty.
    auto name = network.empty() ? std::string("(адрес неизвестен)") : network;
    return {std::move(network), std::move(name), false};
}

Response answer_places_refusal(const AnswerPlaces& places, const AnswerOwner& owner) {
    auto refused =
        Response::text(429, owner.account ? "Этой учётной записи уже выдаётся много списков, повторите запрос позже"
                                          : "Этому адресу уже выдаётся много списков, повторите запрос позже");
    // Rounds up: 50 ms gives (50 + 999) / 1000 = 1, 2000 ms gives 2, and zero is raised to 1.
    const auto seconds = std::max<std::chrono::milliseconds::rep>(1, (places.settings().patience.count() + 999) / 1000);
    refused.headers.emplace_back("Retry-After", std::to_string(seconds));
    return refused;
}

}  // namespace zav::api
