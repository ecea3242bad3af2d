#pragma once
// For tests: one GET read over a real socket by an independent HTTP client, curl or Python's
// http.client, with what the client made of the answer: its exit status, the head and the
// body bytes it got, and whether it took the body as whole.
//
//     auto got = read_with_curl(server.url("/api/readings?device_id=..."), token);
//     EXPECT_EQ(got.status, 0);            // 18: the body ended before its end
//     EXPECT_TRUE(got.body == expected);

#include "testing/run_command.hpp"
#include "testing/run_python.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zav::api::testing {

struct ClientRead {
    int status = -1;      // the client's exit status
    std::string outcome;  // curl: its error text; Python: "whole <size>" or "incomplete <size>"
    std::string head;     // the status line and headers as the client reports them
    std::string body;     // the body bytes the client got
};

namespace detail {
// A fresh file name of this process.
inline std::filesystem::path scratch(const char* what) {
    static std::atomic<unsigned> counter{0};
    return std::filesystem::temp_directory_path() /
           ("zav_client_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + what);
}
// The file's bytes, and the file removed.
inline std::string take_file(const std::filesystem::path& path) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return bytes;
}
}  // namespace detail

// curl -sS: exit status 0 for a whole answer, 18 for a body that ended before its end.
inline ClientRead read_with_curl(const std::string& url, const std::string& token = {}) {
    const auto head = detail::scratch("head"), body = detail::scratch("body");
    std::string command = "curl -sS -D " + head.string() + " -o " + body.string();
    if (!token.empty()) command += " -H 'Authorization: Bearer " + token + "'";
    const auto run = zav::shell::run_command(command + " '" + url + "' 2>&1");
    return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, zav::shell::trimmed_lines(run.output),
            detail::take_file(head), detail::take_file(body)};
}

// Python's http.client on 127.0.0.1:`port`; the head as "Name: value" lines after the status.
inline ClientRead read_with_python(std::uint16_t port, const std::string& target, const std::string& token = {}) {
    const auto body = detail::scratch("py_body");
    const auto run =
        zav::shell::run_python_script(R"(
import http.client, sys
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=120)
conn.request("GET", sys.argv[2], headers={"Authorization": "Bearer " + sys.argv[4]} if sys.argv[4] else {})
r = conn.getresponse()
head = "".join(f"{k}: {v}\n" for k, v in r.getheaders())
try:
    body = r.read()
    outcome = f"whole {len(body)}"
except http.client.IncompleteRead as e:
    body = e.partial
    outcome = f"incomplete {len(body)}"
open(sys.argv[3], "wb").write(body)
print(r.status)
print(head, end="")
print(outcome)
)",
                                      std::to_string(port) + " '" + target + "' " + body.string() + " '" + token + "'",
                                      zav::shell::PythonErrors::apart);
    ClientRead read{WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, {}, run.output, detail::take_file(body)};
    const auto last = run.output.rfind('\n');
    read.outcome = last == std::string::npos ? run.output + run.errors : run.output.substr(last + 1);
    return read;
}

}  // namespace zav::api::testing
