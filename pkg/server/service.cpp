#include "pkg/server/service.h"

#include "internal/port/loops.h"

namespace varnel::server {

Service::Service(int64_t workers)
    : server_(NewServer(
          io_.get_executor(), workers,
          port::SessionsHaveTheirOwnLoop() ? sessions_.get_executor() : asio::any_io_executor())) {}

Service::~Service() {
  Stop();
  listeners_.clear();
  server_.reset();
}

std::pair<std::unique_ptr<Service>, Status> NewService(int64_t workers,
                                                       std::vector<Endpoint> endpoints) {
  auto service = std::make_unique<Service>(workers);
  for (Endpoint& endpoint : endpoints) {
    auto [listener, made] =
        NewStratumServer(service->server_.get(), endpoint.port, std::move(endpoint.maker));
    if (!made.ok()) return {nullptr, made};
    service->listeners_.push_back(std::move(listener));
  }
  service->server_->Run();
  for (auto& listener : service->listeners_) service->started_.push_back(listener->Run());
  return {std::move(service), Status::OK()};
}

Status Service::Listen(const Endpoint& endpoint) {
  auto [listener, made] = NewStratumServer(server_.get(), endpoint.port, endpoint.maker);
  if (!made.ok()) return made;
  Status started = listener->Run();
  listeners_.push_back(std::move(listener));
  started_.push_back(started);
  return started;
}

void Service::Run() {
  KeepLoopsRunning();
  io_.run();
}

void Service::Start() {
  KeepLoopsRunning();
  thread_ = std::thread([this] { io_.run(); });
}

void Service::KeepLoopsRunning() {
  work_.emplace(io_.get_executor());
  if (!port::SessionsHaveTheirOwnLoop()) return;
  sessionWork_.emplace(sessions_.get_executor());
  sessionThread_ = std::thread([this] { sessions_.run(); });
}

void Service::Stop() {
  work_.reset();
  sessionWork_.reset();
  io_.stop();
  sessions_.stop();
  if (thread_.joinable()) thread_.join();
  if (sessionThread_.joinable()) sessionThread_.join();
}

}  // namespace varnel::server
