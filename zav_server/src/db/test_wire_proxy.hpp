#pragma once
// For tests only: a MongoDB-wire proxy (tools/mongo_wire_proxy) in front of a test server,
// which answers chosen commands itself with chosen reply documents and passes everything
// else: the answers a replica set gives during a failover or an election, or a server while
// it shuts down, which the test server never gives.
//
//     db::testing::WireProxy proxy(db::testing::test_server_uri());
//     db::testing::TestDatabase t("tag", proxy.uri());
//     proxy.answer({passing_answers()[0].reply, 2, "insert", "devices"});  // the next two inserts there
//     ... the write ...
//     EXPECT_EQ(proxy.given(), 2);

#include "db/test_database.hpp"
#include "testing/child_process.hpp"
#include "testing/source_dir.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace zav::db::testing {

// Replies, as extended JSON (a number with a point is a double, as a server's "ok" is).
struct ProxyAnswer {
    std::string reply;
    int times = 1;
    std::string command;     // empty: any write command (insert, update, delete, findAndModify)
    std::string collection;  // empty: any
    bool applied = false;    // the server applies the command first; its own reply is dropped
};

class WireProxy {
public:
    // `upstream` is a connection string "mongodb://host:port[/...]".
    explicit WireProxy(const std::string& upstream) : process_(command_line(upstream)) {
        const auto line = process_.read_line();
        if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the MongoDB-wire proxy did not start: " + line);
        const auto rest = upstream.find('/', upstream.find("://") + 3);
        uri_ = "mongodb://127.0.0.1:" + line.substr(5) + (rest == std::string::npos ? "" : upstream.substr(rest));
    }

    // The proxy's connection string, with what follows the upstream's address.
    const std::string& uri() const noexcept { return uri_; }

    // The next answer.times commands that match are answered with answer.reply; a command is
    // answered by the first rule given, and not spent, that takes it.
    void answer(const ProxyAnswer& answer) {
        std::string rule = "{\"reply\": " + answer.reply + ", \"times\": " + std::to_string(answer.times) +
                           ", \"applied\": " + (answer.applied ? "true" : "false");
        if (!answer.command.empty()) rule += ", \"command\": \"" + answer.command + "\"";
        if (!answer.collection.empty()) rule += ", \"collection\": \"" + answer.collection + "\"";
        ask("{\"answer\": " + rule + "}}", "ok");
    }

    // Every rule goes.
    void clear() { ask(R"({"clear": true})", "ok"); }

    // The replies given in place of the server's so far.
    int given() { return std::stoi(ask(R"({"given": true})", {})); }

    // The server's cursors open: opened by a find, an aggregate or a getMore and not yet ended
    // by a getMore or killed.
    int open_cursors() { return std::stoi(ask(R"({"open_cursors": true})", {})); }

    // The bytes of the largest reply the server gave to a find or a getMore so far.
    std::size_t largest_reply() { return std::stoul(ask(R"({"largest_reply": true})", {})); }

private:
    static std::vector<std::string> command_line(const std::string& upstream) {
        const auto start = upstream.find("://");
        if (start == std::string::npos) throw std::invalid_argument("not a connection string: " + upstream);
        const auto address = upstream.substr(start + 3, upstream.find('/', start + 3) - start - 3);
        return {"/usr/bin/python3", std::string(ZAV_SOURCE_DIR) + "/tools/mongo_wire_proxy/mongo_wire_proxy.py",
                address};
    }
    std::string ask(const std::string& line, const std::string& expected) {
        if (!process_.write_line(line)) throw std::runtime_error("the MongoDB-wire proxy has gone");
        auto answer = process_.read_line();
        if (!expected.empty() && answer != expected)
            throw std::runtime_error("the MongoDB-wire proxy answered " + answer + " to " + line);
        return answer;
    }

    zav::shell::ChildProcess process_;
    std::string uri_;
};

// An answer of a server passing through a change, as a server sends it.
struct PassingAnswer {
    const char* name;
    std::string reply;
};

// The answers of a replica set during a failover or an election, or of a server while it
// shuts down: as the command's error (with and without the label that marks a write worth
// another try) and as a write concern error that follows a write.
inline const std::vector<PassingAnswer>& passing_answers() {
    static const std::vector<PassingAnswer> all{
        {"NotWritablePrimary",
         R"({"ok": 0.0, "errmsg": "not primary", "code": 10107, "codeName": "NotWritablePrimary"})"},
        {"NotWritablePrimary_labelled",
         R"({"ok": 0.0, "errmsg": "not primary", "code": 10107, "codeName": "NotWritablePrimary",)"
         R"( "errorLabels": ["RetryableWriteError"]})"},
        {"InterruptedDueToReplStateChange",
         R"({"ok": 0.0, "errmsg": "operation was interrupted because of a replica set state change", "code": 11602,)"
         R"( "codeName": "InterruptedDueToReplStateChange"})"},
        {"PrimarySteppedDown",
         R"({"ok": 0.0, "errmsg": "Primary stepped down while waiting for replication", "code": 189,)"
         R"( "codeName": "PrimarySteppedDown"})"},
        {"ShutdownInProgress",
         R"({"ok": 0.0, "errmsg": "The server is in quiesce mode and will shut down", "code": 91,)"
         R"( "codeName": "ShutdownInProgress"})"},
        {"HostUnreachable", R"({"ok": 0.0, "errmsg": "Connection refused", "code": 6, "codeName": "HostUnreachable"})"},
        {"NetworkTimeout",
         R"({"ok": 0.0, "errmsg": "Socket operation timed out", "code": 89, "codeName": "NetworkTimeout"})"},
        {"ExceededTimeLimit",
         R"({"ok": 0.0, "errmsg": "operation exceeded time limit", "code": 262, "codeName": "ExceededTimeLimit"})"},
        {"WriteConcernFailed",
         R"({"ok": 1.0, "n": 1, "writeConcernError": {"code": 64, "codeName": "WriteConcernFailed",)"
         R"( "errmsg": "waiting for replication timed out", "errInfo": {"wtimeout": true}}})"},
        {"WriteConcernShutdownInProgress",
         R"({"ok": 1.0, "n": 1, "writeConcernError": {"code": 91, "codeName": "ShutdownInProgress",)"
         R"( "errmsg": "Replication is being shut down"}})"},
    };
    return all;
}

}  // namespace zav::db::testing
