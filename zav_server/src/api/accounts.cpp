/*
 * Answers login, registration, the current user and the permission catalogue, and turns accounts
 * into JSON. Login and registration first take a place in the password hashing pool, then read the
 * database, hash on the pool, and only after that store records and issue a token. Either can end
 * early with a refusal: no place, a hash dropped while waiting, or credentials or a form that are
 * not accepted. Warnings about pool refusals share two atomic variables, which limit them to one
 * line per interval for all addresses together.
 */
#include "api/accounts.hpp"

#include "api/audit.hpp"
#include "api/json_body.hpp"
#include "auth/password.hpp"
#include "auth/role.hpp"
#include "auth/token.hpp"
#include "auth/user.hpp"
#include "db/accounts.hpp"
#include "records/text_limit.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zav::api {
namespace {

constexpr std::string_view log_target = "zav_server::api::auth";
auto& log = zav::log::target(log_target);

// A fixed cost-12 hash that no password matches in practice: an unknown user name costs
// the same bcrypt work as a wrong password.
constexpr std::string_view dummy_hash = "$2b$12$auCh89sApdZhWG77bINSnOSlPgh5JG.OrRDGX0yhbpFe/FzNR9B/K";

// The position of an entry is the index the reading callback receives, so the order here must
// match the choice made in read_login_request().
constexpr json::Field login_fields[] = {{"username", json::Need::required}, {"password", json::Need::required}};
constexpr json::RecordSpec login_spec{"struct LoginRequest", login_fields};
// Same rule as above: these positions are the case numbers in read_register_request().
constexpr json::Field register_fields[] = {{"username", json::Need::required},
                                           {"password", json::Need::required},
                                           {"display_name", json::Need::optional}};
constexpr json::RecordSpec register_spec{"struct RegisterRequest", register_fields};

boost::asio::awaitable<void> log_login_failed(const db::Database& db, std::string username,
                                              std::optional<std::string> agent, std::string_view reason) {
    // No account is known to be behind a failed login, so the user id is empty and the name as
    // typed also stands where login() passes the id of the entity.
    auto entry =
        audit_entry("", username, records::EventAction::LoginFailed, records::EntityType::Auth, username, std::nullopt);
    // The reason tells an unknown name from a wrong password in the audit log only; the client
    // gets invalid_credentials() for both.
    entry.details = json::Value(json::Object{{"reason", json::Value(reason)}, {"user_agent", text_or_null(agent)}});
    entry.timestamp = DateTime::now();
    auto spawn = spawn_event_log(db, std::move(entry), log_target, "Audit log login_failed failed: ");
    co_await std::move(spawn);
}

// One warning line in this time at most for the refusals of hashing places.
constexpr std::chrono::seconds refusal_line_interval{10};
// Earliest time of the next warning line. One value serves the 429 and both kinds of 503, so a
// line about one address also holds back lines about others.
std::atomic<std::int64_t> next_refusal_line{0};  // steady clock, in its ticks
// Refusals that got no line since the last one written; the next line reports the number and sets
// it back to zero.
std::atomic<std::uint64_t> refusals_left_out{0};

Response invalid_credentials() {
    return Response::error(ApiError{401, "Неверные учётные данные", ErrorCode::invalid_credentials, std::nullopt});
}

// The account with its role; a role that cannot be read is left out with a warning.
boost::asio::awaitable<AccountInfo> load_user_role(const db::Database& db, const auth::User& user) {
    std::optional<auth::Role> role;
    if (user.role_id) {
        try {
            auto task = db::find_role_by_id(db, *user.role_id);
            role = co_await std::move(task);
        } catch (const std::exception& e) {
            log.warn("Не удалось загрузить роль {}: {}", *user.role_id, e.what());
        }
    }
    // The pointer refers to the local optional; account_info() copies what it needs, so nothing
    // points into this frame afterwards.
    co_return account_info(user, role ? &*role : nullptr);
}

}  // namespace

LoginRequest read_login_request(json::Reader& r) {
    LoginRequest body;
    // Index 0 is the user name and any other index is the password. This holds while login_fields
    // has two entries; a third would overwrite the password.
    json::read_record_at_paths(r, login_spec, [&](std::size_t field) {
        (field == 0 ? body.username : body.password) = r.read_string();
    });
    return body;
}

// The user name and display name are read with a length limit, as they are stored and shown. The
// password is read without that limit, since only its hash is kept.
RegisterRequest read_register_request(json::Reader& r) {
    RegisterRequest body;
    json::read_record_at_paths(r, register_spec, [&](std::size_t field) {
        switch (field) {
            case 0: body.username = records::read_limited_text(r, records::short_text_chars); break;
            case 1: body.password = r.read_string(); break;
            case 2:
                body.display_name =
                    r.read_optional([&] { return records::read_limited_text(r, records::short_text_chars); });
                break;
        }
    });
    return body;
}

// The role keys come from the role passed in, not from user.role_id. An account whose role could
// not be loaded therefore shows no role_id, rather than an id without a name or permissions.
AccountInfo account_info(const auth::User& user, const auth::Role* role) {
    AccountInfo info{user.id, user.username, user.display_name, user.created_at, std::nullopt, std::nullopt, {}};
    if (role != nullptr) {
        info.role_id = role->id;
        info.role_name = role->name;
        info.permissions = role->permissions;
    }
    return info;
}

namespace {
void write_account_info(json::Writer& w, const AccountInfo& info) {
    w.begin_object();
    w.key("id").string(info.id);
    w.key("username").string(info.username);
    w.key("display_name").optional_string(info.display_name);
    w.key("created_at").string(info.created_at.to_rfc3339());
    // Left out when empty, unlike display_name, whose key is written in either case.
    if (info.role_id) w.key("role_id").string(*info.role_id);
    if (info.role_name) w.key("role_name").string(*info.role_name);
    // permissions_to_json() already returns JSON text, so it is inserted as it is; writing it as a
    // string would quote it.
    w.key("permissions").raw(auth::permissions_to_json(info.permissions));
    w.end_object();
}
}  // namespace

std::string to_json(const AccountInfo& info) {
    std::string out;
    json::Writer w(out);
    write_account_info(w, info);
    return out;
}

std::string to_json(const LoginResponse& response) {
    std::string out;
    json::Writer w(out);
    w.begin_object().key("token").string(response.token).key("user");
    // Writes through the same writer right after key("user"), so the account object becomes the
    // value of that key.
    write_account_info(w, response.user);
    w.key("expires_at").string(response.expires_at.to_rfc3339()).end_object();
    return out;
}

std::optional<std::string> user_agent_header(const Headers& headers) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "User-Agent")) continue;
        for (unsigned char c : value) {
            // One byte outside the range discards the whole header, and a later User-Agent is not
            // tried. For example, a value with the byte 0xD0 from UTF-8 Cyrillic gives nullopt,
            // and so does one with 0x7F.
            if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

namespace {

// Whether a refusal's warning line is written now (one in `refusal_line_interval` at most); then
// the count of those left out since the last one, as the line's end.
std::optional<std::string> refusal_line_due() {
    // Each call either claims the interval or counts one refusal as left out, so a refusal must
    // call this exactly once. Example: a line written at 100 s sets the next time to 110 s;
    // refusals at 103 s and 109 s are counted, and one at 112 s is written with the count 2 and
    // sets the next time to 122 s.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = next_refusal_line.load(std::memory_order_relaxed);
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(refusal_line_interval);
    // Threads that arrive together may all see the time as due, but the exchange succeeds for one
    // of them; the others count themselves as left out.
    if (now < due || !next_refusal_line.compare_exchange_strong(due, now + interval.count())) {
        refusals_left_out.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // Reading and clearing are one step, so a refusal counted meanwhile goes to the next line
    // instead of being lost.
    const auto left_out = refusals_left_out.exchange(0);
    // An empty string still means that the line is to be written; only nullopt tells the caller to
    // stay silent.
    return left_out == 0
               ? std::string()
               : fmt::format("; ещё {} таких отказов за {} с не записано", left_out, refusal_line_interval.count());
}

// The result may refer to the caller's text, so it must not outlive it.
std::string_view shown_address(std::string_view client_address) {
    return client_address.empty() ? "(неизвестен)" : client_address;
}

}  // namespace

Response hashing_refusal(std::string_view client_address) {
    // Only the log line depends on the interval; the answer below is the same for each refusal.
    if (const auto end = refusal_line_due()) {
        log.warn("Проверка пароля для адреса {} отклонена (429): адрес уже занимает {} мест в очереди хеширования{}",
                 shown_address(client_address), auth::hashing_places_per_client, *end);
    }
    auto refused = Response::text(429, "Слишком много проверок паролей с этого адреса, повторите запрос позже");
    refused.headers.emplace_back("Retry-After", "1");
    return refused;
}

std::variant<auth::HashingPlace, Response> take_hashing_place(auth::HashingPool& pool,
                                                              std::string_view client_address) {
    auto refused = auth::HashingPool::Refusal::client;
    // On success the place moves to the caller inside the variant. Otherwise the reason in
    // `refused` selects between 429, when this address has used up its own places, and 503, when
    // the pool as a whole has none to give.
    if (auto place = auth::hashing_place(pool, client_address, &refused)) return std::move(*place);
    if (refused == auth::HashingPool::Refusal::client) return hashing_refusal(client_address);
    if (const auto end = refusal_line_due()) {
        log.warn("Проверка пароля для адреса {} отклонена (503): очередь хеширования занята ({} мест у всех адресов){}",
                 shown_address(client_address), pool.bounds().in_sum, *end);
    }
    auto busy = busy_response();
    busy.refusal = true;
    return busy;
}

Response hashing_dropped(const auth::HashingPool& pool, std::string_view client_address) {
    if (const auto end = refusal_line_due()) {
        // The message names all the possible causes together, because the callers see only an
        // empty hash result and cannot tell which one applied.
        log.warn(
            "Проверка пароля для адреса {} не выполнена (503): клиент ушёл, не дождавшись её, она ждала "
            "очереди хеширования дольше {} с или уступила место адресу, не занимавшему мест{}",
            shown_address(client_address),
            std::chrono::duration_cast<std::chrono::seconds>(pool.bounds().wait_most).count(), *end);
    }
    auto response = busy_response();
    response.close = true;
    response.refusal = true;
    return response;
}

namespace {

// The answer of a request whose connection was closed before its work began; never written.
Response closed_unstored() {
    auto response = busy_response();
    response.close = true;
    return response;
}

}  // namespace

boost::asio::awaitable<Response> login(const db::Database& db, auth::HashingPool& hashing, TokenIssuer issuer,
                                       UserAgent agent, ClientAddress client, JsonBody<read_login_request> body) {
    // Taken first: a flood past its address's bound costs neither a database read nor a hash.
    auto taken = take_hashing_place(hashing, *client);
    if (auto* refused = std::get_if<Response>(&taken)) co_return std::move(*refused);
    // Refers into `taken`, which has to stay alive until the place is moved to the hashing call.
    auto& place = std::get<auth::HashingPlace>(taken);
    // Until its hash is done its work waits its turn, and its connection may go first at the cap.
    auto queued = client.queued();
    auto& credentials = *body;
    // The user name is passed without being moved, as the audit entry of a failed login still
    // needs it.
    auto find = db::find_user_by_username(db, credentials.username);
    const auto user = co_await std::move(find);
    // The same bcrypt work for an unknown user as for a wrong password, so that timing tells nothing.
    auto check =
        step("Verify error",
             auth::verify_password_on_pool(hashing, std::move(place), std::move(credentials.password),
                                           user ? user->password_hash : std::string(dummy_hash), client.gone_watch()));
    // Three outcomes: empty when the hash was dropped, false for a wrong password, true for a
    // match.
    const auto match = co_await std::move(check);
    queued.end();
    // Checked before the user, so a dropped hash gives 503 for known and unknown names alike, and
    // no failed login is recorded, because no password was compared.
    if (!match) co_return hashing_dropped(hashing, *client);
    // Looked at only after the hash. Returning earlier would make an unknown name answer faster,
    // and this test also refuses it whatever the comparison with dummy_hash gave.
    if (!user) {
        auto audit = log_login_failed(db, std::move(credentials.username), *agent, "user_not_found");
        co_await std::move(audit);
        co_return invalid_credentials();
    }
    if (!*match) {
        auto audit = log_login_failed(db, std::move(credentials.username), *agent, "bad_password");
        co_await std::move(audit);
        co_return invalid_credentials();
    }
    std::optional<auth::Role> role;
    if (user->role_id) {
        auto task = step("Role load error", db::find_role_by_id(db, *user->role_id));
        role = co_await std::move(task);
    }
    // Null for an account without a role; otherwise it points into the local `role`, which lives
    // to the end of the coroutine.
    const auth::Role* role_ptr = role ? &*role : nullptr;
    auto issued = step_now("Token error", [&] {
        return auth::create_token(issuer.key, issuer.lifetime, user->id, user->username, user->display_name,
                                  user->created_at, role_ptr);
    });
    auto entry = audit_entry(user->id, user->username, records::EventAction::Login, records::EntityType::Auth, user->id,
                             user->username);
    entry.details = json::Value(json::Object{{"user_agent", text_or_null(*agent)},
                                             {"role_name", role ? json::Value(role->name) : json::Value()}});
    entry.timestamp = DateTime::now();
    auto store = store_event_log(db, std::move(entry));
    // A failure to store the audit entry is only logged; the user still gets the token.
    if (auto failure = co_await std::move(store)) log.warn("Audit log login failed: {}", *failure);
    log.info("Вход: {}", user->username);
    co_return Response::json(
        to_json(LoginResponse{std::move(issued.token), account_info(*user, role_ptr), issued.expires_at}));
}

boost::asio::awaitable<Response> register_user(const db::Database& db, auth::HashingPool& hashing, TokenIssuer issuer,
                                               UserAgent agent, ClientAddress client,
                                               JsonBody<read_register_request> body) {
    auto taken = take_hashing_place(hashing, *client);
    if (auto* refused = std::get_if<Response>(&taken)) co_return std::move(*refused);
    auto& place = std::get<auth::HashingPlace>(taken);
    auto queued = client.queued();  // as a login's
    auto& form = *body;
    // The checks of the form come before the database read and the hash: a password of five bytes
    // is answered with 400 at no further cost.
    if (!password_long_enough(form.password)) {
        co_return Response::error(
            ApiError{400, std::string(short_password_text), ErrorCode::weak_password, std::nullopt});
    }
    if (password_has_zero_byte(form.password)) {
        co_return Response::error(
            ApiError{400, std::string(zero_byte_password_text), ErrorCode::weak_password, std::nullopt});
    }
    auto find = db::find_user_by_username(db, form.username);
    // A name already taken is answered before any hashing is done.
    if (co_await std::move(find)) {
        co_return Response::error(
            ApiError{409, "Пользователь уже существует", ErrorCode::user_already_exists, std::nullopt});
    }
    auto hashed = step("Hash error", auth::hash_password_on_pool(hashing, std::move(place), std::move(form.password),
                                                                 client.gone_watch()));
    auto hash = co_await std::move(hashed);
    queued.end();
    // Empty when the pool dropped the work unhashed; nothing has been stored by then.
    if (!hash) co_return hashing_dropped(hashing, *client);
    // Its connection closed for a newcomer while it was hashed: nothing is stored, as nobody
    // would be told. From here on it is answered.
    if (!client.begin_work()) co_return closed_unstored();
    // One reading of the clock serves both times of the user record and the audit entry, so they
    // agree exactly.
    const auto now = DateTime::now();
    // Takes the strings out of the form, so the code below must use `user` and no longer `form`.
    auth::User user{Uuid::new_v4().to_string(),
                    std::move(form.username),
                    std::move(*hash),
                    std::move(form.display_name),
                    now,
                    now,
                    std::nullopt};
    auto entry = audit_entry(user.id, user.username, records::EventAction::Create, records::EntityType::User, user.id,
                             user.username);
    entry.details = json::Value(json::Object{{"user_agent", text_or_null(*agent)}, {"self_register", true}});
    entry.timestamp = now;
    // The insert and its audit entry are handed over together. The callback holds its own copy of
    // the user, as `user` is still needed afterwards, and writes through the database object it is
    // given, not through `db`.
    auto insert = step("DB insert error", change_with_audit(db, one_record([user](const db::Database& target) {
                                                                return db::insert_user(target, user);
                                                            }),
                                                            entry_when_changed(std::move(entry))));
    co_await std::move(insert);
    // Made only after the insert has succeeded, so no token is issued for an account that was not
    // stored. The null role means the token is created without one.
    auto issued = step_now("Token error", [&] {
        return auth::create_token(issuer.key, issuer.lifetime, user.id, user.username, user.display_name,
                                  user.created_at, nullptr);
    });
    log.info("Зарегистрирован пользователь: {}", user.username);
    auto info_task = load_user_role(db, user);
    auto info = co_await std::move(info_task);
    co_return Response::json(to_json(LoginResponse{std::move(issued.token), std::move(info), issued.expires_at}), 201);
}

boost::asio::awaitable<Response> current_user(const db::Database& db, const auth::AuthUser& caller) {
    // Reads the account again by the caller's id, so the answer shows the stored name and role as
    // they are now, not as they were when the token was issued.
    auto find = db::find_user_by_id(db, caller.id);
    const auto user = co_await std::move(find);
    // The token was accepted but its account is not in the database; the code invalid_token tells
    // the client that the token is of no more use.
    if (!user)
        co_return Response::error(ApiError{404, "Пользователь не найден", ErrorCode::invalid_token, std::nullopt});
    auto info_task = load_user_role(db, *user);
    auto info = co_await std::move(info_task);
    co_return Response::json(to_json(info));
}

// Needs neither the caller nor the database, as the catalogue does not depend on the account.
boost::asio::awaitable<Response> get_permissions() { co_return Response::json(auth::write_permission_catalogue()); }

}  // namespace zav::api
