// The strict reader of client commands: what a frame may look like and what makes it fail
// as a whole.

#include "api/ws/client_messages.hpp"

#include "error/decode_error.hpp"

#include <gtest/gtest.h>

namespace zav::api {
namespace {

// Two tables drive the strict reader here: frames paired with the command they must yield, and
// frames that must throw DecodeError. Both loops carry on after a mismatch, so one run reports
// every broken frame. This id is also written out in four spellings in the unsubscribe case, so
// changing it means changing those too.
const Uuid kA = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
// Spelled out again inside the first accepted frame; the two must stay equal. Paired with kA, it
// shows that ids keep the order they were sent in.
const Uuid kB = Uuid::parse("9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8");

// The unsubscribe case expects kA four times from four spellings: repeated ids are kept, not
// merged, by the reader. A command without payload takes a missing or null "data" in the object
// form, while the array form spells out the null.
TEST(WsClientMessages, Accepted) {
    const std::string a = kA.to_string();
    const struct {
        std::string text;
        WsClientMessage expected;
    } cases[] = {
        {R"({"type":"subscribe","data":{"device_ids":[")" + a + R"(","9f1c2b3a-4d5e-4f60-8172-a3b4c5d6e7f8"]}})",
         Subscribe{{kA, kB}}},
        {R"({"type":"subscribe","data":{"device_ids":[]}})", Subscribe{}},
        // Every UUID text form, hex in either case.
        {R"({"type":"unsubscribe","data":{"device_ids":["67E55044-10B1-426F-9247-BB680E5FE0C8","67e5504410b1426f9247bb680e5fe0c8",)"
         R"("{67e55044-10b1-426f-9247-bb680e5fe0c8}","urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"]}})",
         Unsubscribe{{kA, kA, kA, kA}}},
        {R"({"data":{"device_id":")" + a + R"("},"type":"poll_now"})", PollNow{kA}},
        {" \n{\"type\":\"poll_now\",\"data\":{\"x\":[1,{}],\"device_id\":\"" + a + "\"},\"extra\":null}\t",
         PollNow{kA}},
        {R"({"type":"poll_now","data":[")" + a + R"("]})", PollNow{kA}},
        {R"({"type":"run_rule_now","data":{"rule_id":")" + a + R"("}})", RunRuleNow{kA}},
        {R"({"type":"get_scheduler_status"})", GetSchedulerStatus{}},
        {R"({"type":"get_scheduler_status","data":null})", GetSchedulerStatus{}},
        {R"({"data":null,"type":"start_scheduler"})", StartScheduler{}},
        {R"({"type":"stop_scheduler"})", StopScheduler{}},
        {R"({"type":"pause_scheduler"})", PauseScheduler{}},
        {R"(["pause_scheduler",null])", PauseScheduler{}},
        {R"(["subscribe",{"device_ids":[")" + a + R"("]}])", Subscribe{{kA}}},
        {R"(["run_rule_now",[")" + a + R"("]])", RunRuleNow{kA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A DecodeError leaving the loop would end the test at the first bad frame; caught, it
        // becomes a failure carrying the reader's reason.
        try {
            // Variant equality compares the alternative before its fields, so an Unsubscribe with
            // the right ids still fails where a Subscribe is expected.
            EXPECT_EQ(read_ws_client_message(c.text), c.expected);
        } catch (const DecodeError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Many entries sit one step from an accepted frame: a repeated key, {} where null would pass, a
// second element in a one-field array, or an id cut to 35 characters by substr(1). The "nope"
// between two valid ids shows that one bad element fails the whole list.
TEST(WsClientMessages, Refused) {
    const std::string a = kA.to_string();
    const std::string refused[] = {
        "",
        "not json",
        R"({"type":"Subscribe","data":{"device_ids":[]}})",
        R"({"type":"subscribe"})",
        R"({"type":"subscribe","data":{}})",
        R"({"type":"subscribe","data":{"device_ids":[")" + a + R"(","nope",")" + a + R"("]}})",
        R"({"type":"subscribe","data":{"device_ids":[")" + a + R"("],"device_ids":[]}})",
        R"({"type":"subscribe","data":{"device_ids":[]},"data":{"device_ids":[]}})",
        R"({"type":"get_scheduler_status","type":"get_scheduler_status"})",
        R"({"data":null})",
        R"({"type":"get_scheduler_status","data":{}})",
        R"({"type":"start_scheduler","data":[]})",
        R"({"type":"get_scheduler_status"} {"type":"get_scheduler_status"})",
        R"({"type":"get_scheduler_status"}x)",
        R"({"type":7})",
        R"({"type":"launch"})",
        R"({"type":"poll_now","data":{"device_id":")" + a.substr(1) + R"("}})",
        R"({"type":"poll_now","data":{"device_id":7}})",
        R"({"type":"poll_now","data":[")" + a + R"(",")" + a + R"("]})",
        R"({"type":"poll_now","data":[]})",
        R"(["get_scheduler_status"])",
        R"(["get_scheduler_status",null,null])",
        R"(["subscribe"])",
        R"([])",
        R"("get_scheduler_status")",
        "null",
        R"({"type":"get_scheduler_status",)",
    };
    for (const auto& text : refused) {
        // Names the frame in a failure, since all entries share one assertion.
        SCOPED_TRACE(text);
        // Another exception type fails too, as does a normal return.
        EXPECT_THROW(read_ws_client_message(text), DecodeError);
    }
}

}  // namespace
}  // namespace zav::api
