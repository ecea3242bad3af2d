// Preloaded into the server binary when it runs under faketime (libfaketime 0.9.10): timer
// descriptors are refused as on a kernel without them, so Asio's reactor waits on epoll with
// relative time-outs instead.
//
// Asio arms its CLOCK_MONOTONIC timer descriptor with a relative time, except for a timer
// already due when armed: that one it arms at the absolute instant 1 ns (TFD_TIMER_ABSTIME,
// "fire now"). libfaketime rewrites every absolute timerfd_settime as if it were a faked
// CLOCK_REALTIME instant (real start + (value - faked start)), which puts that "now" as far
// ahead as the real date is from the faked one, months or years, whatever the descriptor's
// clock and whether the monotonic clock is faked at all. The due timer and every timer behind
// it then never fire. A timer is due when armed whenever the thread arming it was held up
// past its expiry, or when it was set to fire at once; on a loaded machine that happens within
// seconds.

#include <cerrno>

extern "C" int timerfd_create(int, int) {
    errno = ENOSYS;
    return -1;
}
