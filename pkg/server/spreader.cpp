#include "pkg/server/spreader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnel::server {

StartLimiter::StartLimiter(asio::any_io_executor home, int most)
    : home_(std::move(home)), most_(most), handed_(static_cast<std::size_t>(most)) {}

asio::awaitable<void> StartLimiter::Acquire() {
  if (taken_.fetch_add(1, std::memory_order_acq_rel) < most_) co_return;
  // The Release that hands this worker its place posts here, so it comes
  // after this wait has begun.
  co_await handed_.Take();
}

void StartLimiter::Release() {
  if (taken_.fetch_sub(1, std::memory_order_acq_rel) <= most_) return;
  asio::post(home_, [this] {
    Signal place;
    handed_.TryPut(place);
  });
}

Spreader::Spreader(asio::any_io_executor home, int loops)
    : home_(std::move(home)), starts_(home_, kStartsWaiting) {
  if (loops < 2) return;
  second_ = std::make_unique<asio::io_context>(1);
  work_.emplace(second_->get_executor());
  thread_ = std::thread([this] { second_->run(); });
}

Spreader::~Spreader() { Stop(); }

void Spreader::Stop() {
  if (!second_) return;
  work_.reset();
  second_->stop();
  if (thread_.joinable()) thread_.join();
}

asio::any_io_executor Spreader::NextLoop() {
  if (!second_) return home_;
  int turn = dealt_;
  dealt_ = (dealt_ + 1) % kDealRound;
  return turn == 0 ? home_ : asio::any_io_executor(second_->get_executor());
}

asio::awaitable<Status> Spreader::Run(Handler& handler) {
  asio::any_io_executor loop = handler.Loop();
  if (loop == home_) co_return co_await handler.Do();
  co_await starts_.Acquire();
  co_return co_await asio::co_spawn(loop, begin(handler.Do()), asio::use_awaitable);
}

asio::awaitable<Status> Spreader::begin(asio::awaitable<Status> session) {
  starts_.Release();
  co_return co_await std::move(session);
}

}  // namespace varnel::server
