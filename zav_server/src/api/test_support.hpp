#pragma once
// For tests of endpoints: the shared state over a fresh database of the test MongoDB server
// (prepared as start-up prepares it: indexes and the system role "admin"), the complete
// router of build_router, an administrator seeded through the database, tokens minted with
// a chosen permission set, and requests run through the router in-process.
//
//     zav::api::testing::ApiHarness api("devices");
//     auto admin = api.seed_admin();                                  // every permission
//     auto reader = api.token({auth::Permission::devices_read});      // just that one
//     auto reply = api.call(Method::get, "/api/devices", reader);
//     EXPECT_EQ(reply.status, 200);
//     auto denied = api.event_logs();                                 // what was audited
//
// call() runs the request and every task it spawned (the access-denied write among them)
// to their end before it returns. api.pymongo("...") runs a Python script with pymongo on the
// same database: seeds written, and checks of what was stored, by an independent client.

#include "api/loopback_server.hpp"
#include "api/router.hpp"
#include "api/routes.hpp"
#include "auth/password.hpp"
#include "auth/role.hpp"
#include "auth/test_claims.hpp"
#include "auth/token.hpp"
#include "auth/user.hpp"
#include "db/accounts.hpp"
#include "db/prepare.hpp"
#include "db/test_database.hpp"
#include "records/event_log.hpp"
#include "server/app_state.hpp"
#include "testing/run_python.hpp"
#include "uuid/uuid.hpp"

#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zav::api::testing {

inline constexpr std::string_view test_jwt_secret = "test-secret-of-the-api-harness";

// A seeded account with a token that carries its role's permissions.
struct SeededUser {
    auth::User user;
    std::optional<auth::Role> role;
    std::string password;
    std::string token;
};

// A request of `method` with `body` (text that holds no room in the client budget) and
// `headers`: the one way the tests build a request with a body.
inline Request request_with_body(Method method, std::string body, Headers headers = {}) {
    Request request;
    request.method = method;
    request.headers = std::move(headers);
    request.body = ClientText(std::move(body));
    return request;
}

class ApiHarness {
public:
    explicit ApiHarness(std::string_view tag = "api") : ApiHarness(tag, db::testing::test_server_uri()) {}
    // With the process's bounds made from `bounds`.
    ApiHarness(std::string_view tag, server::BoundsSettings bounds)
        : ApiHarness(tag, db::testing::test_server_uri(), std::move(bounds)) {}
    // Over a fresh database of the server at `uri` (a server of the test's own, which it may stop).
    ApiHarness(std::string_view tag, std::string uri, server::BoundsSettings bounds = {})
        : database_(tag, std::move(uri)) {
        auto db = db::testing::run(db::prepare_database(database_.config()));
        database_.db();  // the harness's handle drops the database at the end
        config::ServerConfig config;
        config.jwt_secret = std::string(test_jwt_secret);
        pieces_ = server::make_state_pieces(config, db,
                                            server::ProcessBounds::make(system::descriptor_limit(), std::move(bounds)));
        // A configuration file of the harness's own, named as its database is: tests that run at
        // once never write each other's settings.
        const auto file =
            std::filesystem::temp_directory_path() / ("zav-api-test-" + database_.config().database + ".json");
        state_ = server::make_app_state(pieces_, file, db);
        router_ = build_router(*state_);
    }
    ~ApiHarness() {
        std::error_code ignored;
        std::filesystem::remove(state_->config_path, ignored);
    }
    ApiHarness(const ApiHarness&) = delete;
    ApiHarness& operator=(const ApiHarness&) = delete;

    server::AppState& state() { return *state_; }
    // The polling engine's end of the poll-command channel: what handlers queued for it.
    live::PollReceiver& poll_rx() { return pieces_.poll_rx; }
    // As if the polling engine had gone: every later send on poll_tx fails.
    void close_poll_channel() { pieces_.poll_rx = live::PollReceiver(); }
    Router& router() { return *router_; }
    const std::shared_ptr<Router>& router_ptr() { return router_; }
    const db::Database& db() { return state_->db; }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return db::testing::run(std::move(task));
    }
    void run(boost::asio::awaitable<void> task) { db::testing::run(std::move(task)); }

    // A token of a user who need not exist, carrying exactly `permissions` (repeats kept).
    std::string token(std::vector<auth::Permission> permissions, std::optional<std::string> role_name = "Тестовая роль",
                      std::string user_id = auth::testing::test_user_id, std::string username = "tester") const {
        return auth::sign_token(auth::SigningKey(test_jwt_secret),
                                auth::testing::test_claims(std::move(permissions), std::move(role_name),
                                                           std::move(username), std::move(user_id)));
    }
    // A token with every permission.
    std::string admin_token() const { return token(auth::testing::every_permission(), "admin"); }

    // A stored account holding the system role "admin", with a token made as login makes it.
    // The password is hashed at the lowest cost, to keep tests quick.
    SeededUser seed_admin(std::string username = "admin", std::string password = "admin-password") {
        auto role = run(db::find_role_by_name(db(), "admin"));
        return seed_user(std::move(username), std::move(password), role);
    }
    SeededUser seed_user(std::string username, std::string password, std::optional<auth::Role> role) {
        const auto now = DateTime::now();
        auth::User user{Uuid::new_v4().to_string(),
                        std::move(username),
                        auth::hash_password(password, 4),
                        std::nullopt,
                        now,
                        now,
                        role ? std::optional<std::string>(role->id) : std::nullopt};
        run(db::insert_user(db(), user));
        auto issued = auth::create_token(state_->jwt_encoding_key, state_->token_lifetime, user.id, user.username,
                                         user.display_name, user.created_at, role ? &*role : nullptr);
        return SeededUser{std::move(user), std::move(role), std::move(password), std::move(issued.token)};
    }

    // Runs one request through the whole router (trace, CORS, route). `token` empty: no
    // Authorization header. A body is sent as application/json unless `headers` name a type.
    // A body sent while it is read (a long list) is read to its end here, so that `body`
    // holds all of it; a failure of that reading is thrown. The answer and the reading of its
    // body run on one I/O context, as on a connection: the answer's maker may wait for its
    // reader (when its spool can keep no file).
    Response call(Method method, std::string_view target, std::string_view token = {}, std::string body = {},
                  Headers headers = {}) {
        return run(answer_whole(router_, make_request(method, target, token, std::move(body), std::move(headers))));
    }
    static boost::asio::awaitable<Response> answer_whole(std::shared_ptr<Router> router, Request request) {
        auto response = co_await router->handle(request);
        if (response.stream) co_await read_rest(response);
        co_return response;
    }
    // Appends the rest of a streamed body to `body`.
    static boost::asio::awaitable<void> read_rest(Response& response) {
        while (auto part = co_await response.stream()) response.body += *part;
        response.stream = nullptr;
    }

    static Request make_request(Method method, std::string_view target, std::string_view token, std::string body,
                                Headers headers) {
        auto request = request_with_body(method, std::move(body));
        request.method_text = std::string(method_name(method));
        request.target = std::string(target);
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) request.query = request.target.substr(question + 1);
        if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
        bool typed = false;
        for (const auto& [name, value] : headers) typed = typed || iequals(name, "Content-Type");
        if (!request.body.empty() && !typed) request.headers.emplace_back("Content-Type", "application/json");
        for (auto& h : headers) request.headers.push_back(std::move(h));
        return request;
    }

    // Runs `script` with Debian's python3 and pymongo, a client independent of ours, against
    // this harness's database. The script sees `db` (that database), `uid(text)` (a UUID as
    // BSON binary of the generic subtype, as our records store it) and bson's names. Returns
    // what the script printed; throws with its output when it fails.
    std::string pymongo(std::string_view script) const {
        std::string program =
            "import sys, uuid, datetime\n"
            "from bson import Binary, Int64, ObjectId, Decimal128\n"
            "from pymongo import MongoClient\n"
            "client = MongoClient(sys.argv[1], serverSelectionTimeoutMS=10000)\n"
            "db = client[sys.argv[2]]\n"
            "def uid(text): return Binary(uuid.UUID(text).bytes, 0)\n";
        program += script;
        const auto run = zav::shell::run_python_script(program, "'" + database_.config().uri + "' '" +
                                                                    database_.config().database + "'");
        if (run.status != 0) throw std::runtime_error("pymongo script failed: " + run.output);
        return run.output;
    }

    // Every stored event-log entry, oldest first.
    std::vector<records::EventLog> event_logs() {
        auto documents = run(db().collection("event_logs").find({}));
        std::vector<records::EventLog> entries;
        for (const auto& d : documents) entries.push_back(records::event_log_from_bson(d));
        return entries;
    }

private:
    db::testing::TestDatabase database_;
    server::StatePieces pieces_;
    std::shared_ptr<server::AppState> state_;
    std::shared_ptr<Router> router_;
};

}  // namespace zav::api::testing
