#pragma once
// The operators' polls now waiting or running (the interactive polls and the poll-nows), which
// a stop request or the device's deletion cancels, and their bound per account and in sum.

#include "async/cancellation.hpp"
#include "uuid/uuid.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zav::tcp_poller {

// One operator's poll now waiting or running: the device it reads and the handle that stops it.
struct ActivePoll {
    zav::Uuid device_id;
    async::CancellationToken cancel;
};

// The bound of the operators' polls waiting or running. Defaults are the server's.
struct OperatorPollLimits {
    // Per account (the token's subject): a screen polls a few meters at once, a device several
    // times over; the one past it is refused 429 (an error reply on the live channel) and costs
    // nothing more. Each admitted poll holds its command and its task, a few KiB.
    std::size_t per_account = 8;
    // In sum over the accounts: 1,024 polls of a few KiB each, whatever number of accounts ask.
    std::size_t in_sum = 1'024;
};

class ActivePolls;

// An admitted operator's poll as its command carries it: counted for its account until the
// last copy goes (the poll's task ends, or the command is dropped unsent).
class OperatorShare {
public:
    OperatorShare(const OperatorShare&) = delete;
    OperatorShare& operator=(const OperatorShare&) = delete;
    ~OperatorShare();
    const std::string& account() const noexcept { return account_; }
    const Uuid& session() const noexcept { return session_; }
    // The operator's stop and the device's deletion.
    const async::CancellationToken& cancel() const noexcept { return cancel_; }

private:
    friend class ActivePolls;
    struct Counts;
    OperatorShare(std::shared_ptr<Counts> counts, std::string account, Uuid session, async::CancellationToken cancel)
        : counts_(std::move(counts)), account_(std::move(account)), session_(session), cancel_(std::move(cancel)) {}
    std::shared_ptr<Counts> counts_;
    std::string account_;
    Uuid session_;
    async::CancellationToken cancel_;
};

// The operators' polls waiting or running, by session id, so that a stop request can cancel
// those of one device. The mutex is held only for one insert, look-up or removal pass, never
// across a wait.
class ActivePolls {
public:
    explicit ActivePolls(OperatorPollLimits limits = {});

    enum class Refusal { none, account, sum };
    struct Admission {
        Refusal refusal = Refusal::none;
        std::shared_ptr<const OperatorShare> share;  // present when admitted
    };
    // Admits a poll of `device` for `account` within the limits: registered under a new
    // session, counted until its share goes.
    Admission admit(const Uuid& device, std::string account);
    // Removes a session's entry (a poll ended, or a start withdrawn); one already gone is nothing.
    void forget(const Uuid& session);
    // Removes and cancels the sessions of `device`; their ids.
    std::vector<Uuid> stop_device(const Uuid& device);
    const OperatorPollLimits& limits() const noexcept { return limits_; }
    // The polls counted for `account`.
    std::size_t counted(const std::string& account) const;

    std::mutex mutex;
    std::unordered_map<zav::Uuid, ActivePoll> polls;

private:
    OperatorPollLimits limits_;
    std::shared_ptr<OperatorShare::Counts> counts_;
};

}  // namespace zav::tcp_poller
