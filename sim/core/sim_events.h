// The board's one time-ordered queue of events, and the timers models own.
//
// A model keeps a Timer per thing it waits for (a character leaving the
// shift register, an update of the counter, a conversion ending): arming it
// again moves it, cancelling or destroying it removes it, so a model can be
// reset or unplugged without leaving anything behind. The queue is a binary
// heap of the armed timers (no allocation when a timer is armed or fires)
// that holds each timer's key (time, order of arming) beside it, so that
// sifting compares without visiting the timers; arming an armed timer moves
// its entry from where it is. Timers due at the same time fire in the order
// they were armed.
// Host code that only needs a one-off callback (tests, outside input) posts
// it; the queue owns those. Host only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/core/sim_time.h"

namespace vn::sim {

class EventQueue;

class Timer {
public:
    using Fn = std::function<void()>;
    Timer(EventQueue &queue, Fn fn);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    // Fire at `when` (a timer armed in the past fires at the next delivery point).
    void at(Time when);
    void cancel();
    bool armed() const { return slot_ != kIdle; }
    Time when() const { return armed() ? when_ : kNever; }

private:
    friend class EventQueue;
    static constexpr std::size_t kIdle = ~std::size_t{0};
    EventQueue *queue_;
    Fn fn_;
    Time when_ = kNever;
    std::uint64_t seq_ = 0;
    std::size_t slot_ = kIdle;
    bool posted_ = false;
};

class EventQueue {
public:
    EventQueue() = default;
    ~EventQueue();
    EventQueue(const EventQueue &) = delete;
    EventQueue &operator=(const EventQueue &) = delete;

    Time next_time() const { return heap_.empty() ? kNever : heap_.front().when; }
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }
    // Runs the earliest timer if it is due at or before `limit`, moving `now`
    // up to its time first. False when nothing is due.
    bool run_one(Time limit, Time &now);
    // A one-off callback at `when`, owned by the queue.
    void post(Time when, std::function<void()> fn);

    // Lowered to a timer's time whenever one is armed earlier than it (the
    // board's next moment of attention).
    void watch(Time *earliest) { watch_ = earliest; }

    // Told the time of every timer as it fires (the board's tracer); null: nobody.
    using Observer = void (*)(void *context, Time when);
    void observe(Observer fn, void *context)
    {
        observer_ = fn;
        observer_context_ = context;
    }

private:
    friend class Timer;
    struct Entry {
        Time when;
        std::uint64_t seq;
        Timer *timer;
    };
    static bool before(const Entry &a, const Entry &b) { return a.when < b.when || (a.when == b.when && a.seq < b.seq); }
    void insert(Timer *t);
    void erase(Timer *t);
    void rearm(Timer *t); // t is armed and has its new key
    void place(std::size_t i, const Entry &e)
    {
        heap_[i] = e;
        e.timer->slot_ = i;
    }
    void sift_up(std::size_t i, Entry e);
    void sift_down(std::size_t i, Entry e);
    void settle(std::size_t i, Entry e); // up or down from i

    std::vector<Entry> heap_;
    std::uint64_t seq_ = 0;
    Time *watch_ = nullptr;
    Observer observer_ = nullptr;
    void *observer_context_ = nullptr;
    std::vector<std::unique_ptr<Timer>> posts_; // every posted timer, armed or free
    std::vector<Timer *> free_posts_;
};

} // namespace vn::sim
