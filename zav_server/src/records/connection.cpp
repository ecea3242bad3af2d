/*
 * Converts a connection mode between its variant type and the stored and JSON forms, which share
 * one shape: an outer object whose single key names the variant and whose value holds that
 * variant's fields. Reading goes in two steps, first the key to a variant index, then the fields
 * through that variant's record spec. Writing picks the key by asking whether client() is set.
 */
#include "records/connection.hpp"

#include "records/codec.hpp"

namespace zav::records {

// The position here is the variant index that the readers compare with 0, so "client" has to stay
// first. It also matches the order of the alternatives in ConnectionMode::value.
const std::array<std::string_view, 2> kConnectionModeNames = {"client", "server"};

namespace {

// Field callbacks get a position in this table: 0 is the host, and the client branches treat
// whatever else arrives as the port. A third field would need its own case in both readers.
constexpr json::Field kClientFields[] = {{"host"}, {"port"}};
constexpr json::Field kServerFields[] = {{"listen_port"}};
constexpr json::RecordSpec kClientSpec{"struct variant ConnectionMode::Client", kClientFields};
constexpr json::RecordSpec kServerSpec{"struct variant ConnectionMode::Server", kServerFields};

std::uint16_t read_port(const bson_iter_t& it) {
    // The limit passed is the largest 16-bit value, so the cast drops no bits.
    return static_cast<std::uint16_t>(bsonr::read_unsigned(it, 65535, "u16"));
}

ConnectionMode connection_fields_from_bson(std::size_t variant, const bson_iter_t& value) {
    if (variant == 0) {
        ConnectionMode::Client client;
        bsonr::read_record(value, kClientSpec, [&](std::size_t field, const bson_iter_t& it) {
            if (field == 0) {
                client.host = bsonr::read_string_or_bytes(it);
            } else {
                client.port = read_port(it);
            }
        });
        return client;
    }
    ConnectionMode::Server server;
    bsonr::read_record(value, kServerSpec,
                       [&](std::size_t, const bson_iter_t& it) { server.listen_port = read_port(it); });
    return server;
}

[[noreturn]] void fail_bare_name() { throw decode::invalid_type("unit variant", "struct variant"); }

}  // namespace

std::size_t connection_mode_variant_from_json(std::string_view key) {
    return bsonr::variant_index(key, kConnectionModeNames);
}

json::Value connection_to_json_value(const ConnectionMode& connection) {
    if (const auto* client = connection.client()) {
        json::Object fields{{"host", json::Value(client->host)}, {"port", json::Value(client->port)}};
        return json::Object{{"client", json::Value(std::move(fields))}};
    }
    // The variant has two alternatives, so server() is not null once client() is.
    json::Object fields{{"listen_port", json::Value(connection.server()->listen_port)}};
    return json::Object{{"server", json::Value(std::move(fields))}};
}

namespace detail {

ConnectionMode connection_from_bson(const bson_iter_t& it) {
    switch (bson_iter_type(&it)) {
        case BSON_TYPE_DOCUMENT: {
            bson_iter_t first;
            if (!bsonr::first_child(it, first)) bsonr::fail_empty_enum();
            // Only the first element counts; whatever follows it is not looked at.
            const std::size_t variant =
                bsonr::variant_index(bsonr::checked_utf8(bsonr::key_of(first)), kConnectionModeNames);
            return connection_fields_from_bson(variant, first);
        }
        // The name is looked up first, with its result unused, so that an unknown name fails as an
        // unknown variant. A known one such as "client" then fails because its fields are missing.
        case BSON_TYPE_UTF8: bsonr::variant_index(bsonr::read_string(it), kConnectionModeNames); fail_bare_name();
        default: bsonr::fail_not_enum(it);
    }
}

// Builds {key: {variant: {fields}}}. libbson needs a nested document closed before its parent is
// touched again, hence inner.end() before outer.end(); if an append throws, the destructors run in
// that same order.
void append_connection(bson_t* doc, std::string_view key, const ConnectionMode& connection) {
    bsonw::Child outer(doc, key, bsonw::Child::document);
    if (const auto* client = connection.client()) {
        bsonw::Child inner(outer.get(), "client", bsonw::Child::document);
        append_text(inner.get(), "host", client->host);
        append_i32(inner.get(), "port", client->port);
        inner.end();
    } else {
        bsonw::Child inner(outer.get(), "server", bsonw::Child::document);
        append_i32(inner.get(), "listen_port", connection.server()->listen_port);
        inner.end();
    }
    outer.end();
}

void write_connection(json::Writer& w, const ConnectionMode& connection) {
    w.begin_object();
    if (const auto* client = connection.client()) {
        w.key("client").begin_object().key("host").string(client->host).key("port").uint64(client->port).end_object();
    } else {
        w.key("server").begin_object().key("listen_port").uint64(connection.server()->listen_port).end_object();
    }
    w.end_object();
}

ConnectionMode read_connection(json::Reader& r) {
    const auto head = r.begin_variant(kConnectionModeNames);
    // A bare "client" without fields is refused here, as it is in the stored form.
    if (!head.has_value) r.fail_invalid_type("unit variant", "struct variant");
    // Only a starting value; both branches below replace it.
    ConnectionMode connection{ConnectionMode::Server{}};
    if (head.index == 0) {
        ConnectionMode::Client client;
        json::read_record(r, kClientSpec, [&](std::size_t field) {
            if (field == 0) {
                client.host = r.read_string();
            } else {
                client.port = r.read_u16();
            }
        });
        connection = std::move(client);
    } else {
        ConnectionMode::Server server;
        json::read_record(r, kServerSpec, [&](std::size_t) { server.listen_port = r.read_u16(); });
        connection = server;
    }
    r.end_variant();
    return connection;
}

}  // namespace detail
}  // namespace zav::records
