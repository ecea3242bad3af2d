#pragma once
// A relay between a load run and its MongoDB-wire server that counts the requests it
// carries. Every wire message a client sends is one round trip (the driver never sets
// moreToCome), so the counts are the database round trips of the run, by command name
// ("find", "aggregate", "insert", "update", "hello", ...; "OP_QUERY" for a legacy
// handshake). The relay runs on a thread of its own; point the client at uri().

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace zav::bench {

class MongoWireCounter {
public:
    using Counts = std::map<std::string, std::uint64_t>;

    // `upstream`: "mongodb://host:port" of the server (one numeric IPv4 host).
    explicit MongoWireCounter(const std::string& upstream) {
        const std::string prefix = "mongodb://";
        if (upstream.rfind(prefix, 0) != 0) throw std::runtime_error("not a mongodb:// address: " + upstream);
        auto hostport = upstream.substr(prefix.size());
        hostport = hostport.substr(0, hostport.find('/'));
        const auto colon = hostport.rfind(':');
        if (colon == std::string::npos) throw std::runtime_error("no port in " + upstream);
        upstream_ = {boost::asio::ip::make_address(hostport.substr(0, colon)),
                     static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1)))};
        acceptor_.open(boost::asio::ip::tcp::v4());
        acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        boost::asio::co_spawn(io_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    MongoWireCounter(const MongoWireCounter&) = delete;
    MongoWireCounter& operator=(const MongoWireCounter&) = delete;
    ~MongoWireCounter() {
        io_.stop();
        thread_.join();
    }

    std::string uri() const { return "mongodb://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

    // What `after` holds beyond `before`, command by command.
    static Counts difference(const Counts& after, const Counts& before) {
        Counts d;
        for (const auto& [name, n] : after) {
            const auto it = before.find(name);
            const auto was = it == before.end() ? 0 : it->second;
            if (n > was) d[name] = n - was;
        }
        return d;
    }

private:
    using tcp = boost::asio::ip::tcp;

    // Splits the client's bytes into wire messages: a 16-byte header whose first four bytes
    // (little endian) hold the message's whole length. The first bytes of each message are
    // kept to name its command: the first key of an OP_MSG body section.
    class Splitter {
    public:
        template <typename Count>
        void feed(const std::uint8_t* data, std::size_t size, Count&& count) {
            while (size > 0) {
                if (remaining_ == 0) {  // inside the first bytes of a message
                    const std::size_t take = std::min(size, head_.size() - kept_);
                    std::memcpy(head_.data() + kept_, data, take);
                    kept_ += take;
                    data += take;
                    size -= take;
                    if (kept_ < 4) continue;
                    const std::uint32_t length = le32(0);
                    if (length < 16) throw std::runtime_error("a wire message shorter than its header");
                    if (kept_ < std::min<std::size_t>(length, head_.size())) continue;
                    count(name(length));
                    remaining_ = length - static_cast<std::uint32_t>(std::min<std::size_t>(length, kept_));
                    // Bytes kept beyond this message's end start the next one.
                    const std::size_t extra = kept_ > length ? kept_ - length : 0;
                    kept_ = 0;
                    if (extra > 0) {
                        data -= extra;
                        size += extra;
                    }
                    continue;
                }
                const std::size_t skip = std::min<std::size_t>(size, remaining_);
                remaining_ -= static_cast<std::uint32_t>(skip);
                data += skip;
                size -= skip;
            }
        }

    private:
        std::uint32_t le32(std::size_t at) const {
            return static_cast<std::uint32_t>(head_[at]) | static_cast<std::uint32_t>(head_[at + 1]) << 8 |
                   static_cast<std::uint32_t>(head_[at + 2]) << 16 | static_cast<std::uint32_t>(head_[at + 3]) << 24;
        }
        std::string name(std::uint32_t length) const {
            const std::size_t seen = std::min<std::size_t>(length, kept_);
            if (seen < 16) return "?";
            const std::uint32_t op = le32(12);
            if (op == 2004) return "OP_QUERY";
            if (op != 2013) return "op " + std::to_string(op);
            // flags (4), section kind 0 (1), body length (4), first element type (1), key.
            std::size_t at = 16 + 4;
            if (seen <= at || head_[at] != 0) return "OP_MSG";
            at += 1 + 4 + 1;
            std::string key;
            while (at < seen && head_[at] != 0) key.push_back(static_cast<char>(head_[at++]));
            return key.empty() ? "OP_MSG" : key;
        }

        std::array<std::uint8_t, 64> head_{};
        std::size_t kept_ = 0;
        std::uint32_t remaining_ = 0;
    };

    boost::asio::awaitable<void> accept() {
        for (;;) {
            auto client = std::make_shared<tcp::socket>(co_await acceptor_.async_accept(boost::asio::use_awaitable));
            boost::asio::co_spawn(io_, relay(std::move(client)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> relay(std::shared_ptr<tcp::socket> client) {
        auto server = std::make_shared<tcp::socket>(io_);
        try {
            co_await server->async_connect(upstream_, boost::asio::use_awaitable);
        } catch (const std::exception&) {
            co_return;
        }
        client->set_option(tcp::no_delay(true));
        server->set_option(tcp::no_delay(true));
        boost::asio::co_spawn(io_, pump(server, client, nullptr), boost::asio::detached);
        co_await pump(client, server, std::make_shared<Splitter>());
    }

    boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                      std::shared_ptr<Splitter> splitter) {
        std::array<std::uint8_t, 16384> buffer;
        try {
            for (;;) {
                const auto n = co_await from->async_read_some(boost::asio::buffer(buffer), boost::asio::use_awaitable);
                if (splitter) {
                    splitter->feed(buffer.data(), n, [this](const std::string& name) {
                        std::lock_guard lock(mutex_);
                        ++counts_[name];
                    });
                }
                co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                                  boost::asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
        boost::system::error_code ignored;
        from->close(ignored);
        to->close(ignored);
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    tcp::endpoint upstream_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Counts counts_;
};

}  // namespace zav::bench
