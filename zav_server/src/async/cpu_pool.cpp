#include "async/cpu_pool.hpp"

#include <algorithm>
#include <thread>

namespace zav::async {

boost::asio::thread_pool& cpu_pool() {
    static boost::asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    return pool;
}

}  // namespace zav::async
