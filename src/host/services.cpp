#include "host/services.h"

#include <mutex>

#include "host/desktop.h"

namespace vormel::host {
namespace {

std::mutex servicesMu;
std::shared_ptr<Services> gServices;  // under servicesMu

}  // namespace

Services::Services(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      displays_(clock_),
      transfers_(clock_),
      ime_(clock_),
      shells_(std::make_shared<Registry>(
          [](const std::string& shell, OutputSink sink) { return ptySpawner()(shell, std::move(sink)); },
          clock_)) {}

Services::~Services() { stop(); }

void Services::stop() {
  // The poll pokes the coalescer, so it goes first.
  displays_.requestStop();
  ime_.requestStop();
  transfers_.requestStop();
  shells_->requestStop();
  displays_.join();
  ime_.join();
  transfers_.join();
  shells_->join();
}

void useServices(std::shared_ptr<Services> services) {
  {
    std::lock_guard lock(servicesMu);
    gServices.swap(services);
  }
  // The replaced services, if this was their last owner, stop here: outside
  // the lock, since their threads look the services up.
}

std::shared_ptr<Services> services() {
  std::lock_guard lock(servicesMu);
  return gServices;
}

}  // namespace vormel::host
