/*
 * Makes one shared thread pool on first use and posts heap trims to it.
 */
#include "async/cpu_pool.hpp"

#include "system/cpus.hpp"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>

namespace zav::async {

boost::asio::thread_pool& cpu_pool() {
    // A count of 0 still gives 1 thread; 64 gives 16.
    static boost::asio::thread_pool pool(std::clamp(zav::system::usable_cpus(), 1u, 16u));
    return pool;
}

void return_free_memory() {
    boost::asio::post(cpu_pool(), [] { ::malloc_trim(0); });
}

}  // namespace zav::async
