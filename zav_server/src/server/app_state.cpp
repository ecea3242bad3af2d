#include "server/app_state.hpp"

namespace zav::server {

StatePieces make_state_pieces(const config::ServerConfig& config, const db::Database& db, ProcessBounds bounds) {
    StatePieces p;
    p.jwt_secret = auth::load_jwt_secret(config.jwt_secret);
    // The receiver made with the channel is dropped at once: an event published while
    // no WebSocket session listens reaches nobody. Bounded in bytes as well as in events.
    p.events = async::make_broadcast<live::LiveEvent>(live::live_channel_capacity, live::live_channel_bytes,
                                                      live::live_event_bytes);
    auto [poll_tx, poll_rx] = async::make_channel<live::PollCommandPtr>(live::poll_channel_capacity);
    p.poll_tx = std::move(poll_tx);
    p.poll_rx = std::move(poll_rx);
    p.active_polls = std::make_shared<tcp_poller::ActivePolls>(bounds.settings.operator_polls);
    p.poll_config = std::make_shared<async::RwLock<config::PollConfig>>(config.poll);
    p.driver_enabled = std::make_shared<async::RwLock<config::DriverSwitches>>(config.driver_enabled);
    p.murvo_config = std::make_shared<async::RwLock<config::MurvoDriverConfig>>(config.murvo_driver);
    p.scheduler = std::make_shared<scheduler::Scheduler>(p.poll_tx, p.events, db, scheduler::system_clock(),
                                                         bounds.settings.journal_writer);
    p.scheduler->meter_share = bounds.meter_share;
    p.bounds = std::move(bounds);
    return p;
}

std::shared_ptr<AppState> make_app_state(StatePieces& p, std::filesystem::path config_path, db::Database db) {
    auto state = std::shared_ptr<AppState>(new AppState{
        auth::SigningKey(p.jwt_secret),
        auth::VerificationKey(p.jwt_secret),
        auth::default_token_lifetime,
        std::move(config_path),
        db.with_event_log(p.bounds.event_log),
        p.poll_tx,
        p.scheduler,
        p.events,
        p.active_polls,
        p.poll_config,
        p.driver_enabled,
        p.murvo_config,
        db::DbWriteRetry{},
        p.bounds,
    });
    // The secret's text is not kept beyond the two keys.
    std::fill(p.jwt_secret.begin(), p.jwt_secret.end(), '\0');
    p.jwt_secret.clear();
    return state;
}

}  // namespace zav::server
