/*
 * Keeps armed timers in a binary heap ordered by time, then by order of arming, and fires them one
 * at a time. Arming or cancelling a timer goes through the queue, and each move of an entry writes
 * its index back into the timer's slot_, so a timer is found without a search. One-off posts run
 * on timers the queue owns and reuses.
 */
#include "sim/core/sim_events.h"

#include <utility>

namespace vn::sim {

Timer::Timer(EventQueue &queue, Fn fn) : queue_(&queue), fn_(std::move(fn)) {}

Timer::~Timer() { cancel(); }

void Timer::at(Time when)
{
    when_ = when;
    // A fresh number on every arming puts a re-armed timer behind those already armed for the same
    // time.
    seq_ = queue_->seq_++;
    if (armed()) queue_->rearm(this);
    else queue_->insert(this);
}

void Timer::cancel()
{
    if (armed()) queue_->erase(this);
}

EventQueue::~EventQueue()
{
    // Timers may outlive the queue; marked idle, their destructors leave it alone.
    for (const Entry &e : heap_) e.timer->slot_ = Timer::kIdle;
    heap_.clear();
}

void EventQueue::insert(Timer *t)
{
    heap_.push_back(Entry{t->when_, t->seq_, t});
    sift_up(heap_.size() - 1, heap_.back());
    if (watch_ && t->when_ < *watch_) *watch_ = t->when_;
}

void EventQueue::rearm(Timer *t)
{
    settle(t->slot_, Entry{t->when_, t->seq_, t});
    if (watch_ && t->when_ < *watch_) *watch_ = t->when_;
}

void EventQueue::erase(Timer *t)
{
    const std::size_t i = t->slot_;
    t->slot_ = Timer::kIdle;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (last.timer == t) return;
    // The last entry may come from another branch and have to rise: in 1, 10, 2, 11, 12, 3, 4,
    // erasing 11 puts 4 under 10.
    settle(i, last);
}

void EventQueue::settle(std::size_t i, Entry e)
{
    if (i > 0 && before(e, heap_[(i - 1) / 2])) sift_up(i, e);
    else sift_down(i, e);
}

void EventQueue::sift_up(std::size_t i, Entry e)
{
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!before(e, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, e);
}

void EventQueue::sift_down(std::size_t i, Entry e)
{
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], e)) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, e);
}

bool EventQueue::run_one(Time limit, Time &now)
{
    if (heap_.empty()) return false;
    const Entry first = heap_.front();
    if (first.when > limit) return false;
    Timer *t = first.timer;
    if (first.when > now) now = first.when;
    if (observer_) observer_(observer_context_, first.when);
    // Out of the heap before its callback runs, so the callback can arm it again.
    erase(t);
    if (t->posted_) {
        Timer::Fn fn = std::move(t->fn_);
        t->fn_ = nullptr;
        free_posts_.push_back(t);
        fn();
    } else {
        t->fn_();
    }
    return true;
}

void EventQueue::post(Time when, std::function<void()> fn)
{
    Timer *t;
    if (free_posts_.empty()) {
        posts_.push_back(std::make_unique<Timer>(*this, nullptr));
        t = posts_.back().get();
        t->posted_ = true;
    } else {
        t = free_posts_.back();
        free_posts_.pop_back();
    }
    t->fn_ = std::move(fn);
    t->at(when);
}

} // namespace vn::sim
