/*
 * Builds the objects that bound what the whole process holds; the shares of the descriptor limit
 * are worked out first, since the meters' connections and the answers' files are sized by them.
 */
#include "server/process_bounds.hpp"

#include "auth/password.hpp"

namespace zav::server {

ProcessBounds ProcessBounds::make(std::optional<std::size_t> descriptor_limit, BoundsSettings settings) {
    ProcessBounds bounds;
    bounds.descriptor_limit = descriptor_limit;
    bounds.descriptors = system::DescriptorShares::of(descriptor_limit);
    // Replaces whatever the caller set, and does so before the copy below, so that bounds.settings
    // shows the number AnswerPlaces is made with.
    settings.answer_places.open_files = bounds.descriptors.answer_files;
    bounds.settings = settings;
    bounds.meter_share =
        std::make_shared<tcp_poller::MeterShare>(bounds.descriptors.meter_connections, settings.meter_share);
    bounds.answer_places = std::make_shared<AnswerPlaces>(settings.answer_places);
    bounds.live_texts = std::make_shared<LiveTexts>(settings.live_texts);
    bounds.event_log = db::make_event_log_queue(settings.event_log);
    bounds.subscriptions = std::make_shared<SubscriptionLedger>(settings.subscriptions);
    bounds.hashing = auth::make_hashing_pool(settings.hashing);
    bounds.rebuilds = std::make_shared<RebuildPlaces>(settings.rebuilds);
    return bounds;
}

}  // namespace zav::server
