#include "pkg/server/service.h"

#include "internal/port/loops.h"

namespace varnel::server {

Service::Service(int64_t workers) {
  // In the body: the Spreader, declared before the loop it starts from, is
  // made once the loop is there.
  spreader_ =
      std::make_unique<Spreader>(port::HomeExecutor(io_), port::SessionsHaveTheirOwnLoop() ? 2 : 1);
  server_ = NewServer(*spreader_, workers);
}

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
  // Kept even when Run failed, so listeners_ and started_ stay matched by index.
  listeners_.push_back(std::move(listener));
  started_.push_back(started);
  return started;
}

void Service::Run() {
  work_.emplace(io_.get_executor());
  io_.run();
}

void Service::Start() {
  work_.emplace(io_.get_executor());
  thread_ = std::thread([this] { io_.run(); });
}

void Service::Stop() {
  work_.reset();
  io_.stop();
  spreader_->Stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace varnel::server
