#pragma once
// The HTTP side of the list answers' places (server/answer_places.hpp, the process's in
// server::ProcessBounds): whose a request's answer is, and the refusal of one past its owner's
// bound.

#include "api/http.hpp"
#include "server/answer_places.hpp"

namespace zav::api {

using server::AnswerOwner;
using server::AnswerPlaces;

// The caller's account when the request carries one (the router verified its token), else the
// connection's client address, an IPv6 address standing for its /64 network as in the password
// hashing's turns (auth::hashing_client).
AnswerOwner answer_owner(const Request& request);

// The answer to a list request refused a place: 429 with plain text and Retry-After, the
// patience in whole seconds (at least 1).
Response answer_places_refusal(const AnswerPlaces& places, const AnswerOwner& owner);

}  // namespace zav::api
