#include "sim/core/sim_events.h"

#include <utility>

namespace vn::sim {

Timer::Timer(EventQueue &queue, Fn fn) : queue_(&queue), fn_(std::move(fn)) {}

Timer::~Timer() { cancel(); }

void Timer::at(Time when)
{
    if (armed()) queue_->erase(this);
    when_ = when;
    seq_ = queue_->seq_++;
    queue_->insert(this);
}

void Timer::cancel()
{
    if (armed()) queue_->erase(this);
}

EventQueue::~EventQueue()
{
    for (Timer *t : heap_) t->slot_ = Timer::kIdle;
    heap_.clear();
}

void EventQueue::insert(Timer *t)
{
    heap_.push_back(t);
    t->slot_ = heap_.size() - 1;
    sift_up(t->slot_);
    if (watch_ && t->when_ < *watch_) *watch_ = t->when_;
}

void EventQueue::erase(Timer *t)
{
    const std::size_t i = t->slot_;
    t->slot_ = Timer::kIdle;
    Timer *last = heap_.back();
    heap_.pop_back();
    if (last == t) return;
    place(i, last);
    sift_up(i);
    sift_down(last->slot_);
}

void EventQueue::sift_up(std::size_t i)
{
    Timer *t = heap_[i];
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!before(t, heap_[parent])) break;
        place(i, heap_[parent]);
        i = parent;
    }
    place(i, t);
}

void EventQueue::sift_down(std::size_t i)
{
    Timer *t = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
        if (!before(heap_[child], t)) break;
        place(i, heap_[child]);
        i = child;
    }
    place(i, t);
}

bool EventQueue::run_one(Time limit, Time &now)
{
    if (heap_.empty()) return false;
    Timer *t = heap_.front();
    if (t->when_ > limit) return false;
    if (t->when_ > now) now = t->when_;
    if (observer_) observer_(observer_context_, t->when_);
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
