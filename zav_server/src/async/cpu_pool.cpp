#include "async/cpu_pool.hpp"

#include "system/cpus.hpp"

#include <algorithm>

namespace zav::async {

boost::asio::thread_pool& cpu_pool() {
    static boost::asio::thread_pool pool(std::clamp(zav::system::usable_cpus(), 1u, 16u));
    return pool;
}

}  // namespace zav::async
