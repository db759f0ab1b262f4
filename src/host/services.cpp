#include "host/services.h"

namespace vormel::host {

Services::Services(const Desktop& desktop, std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      displays_(clock_, DisplayWatch::liveHooks(*desktop.capture)),
      transfers_(clock_),
      ime_(clock_),
      shells_(std::make_shared<Registry>(desktop.spawnPty, clock_)) {}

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

}  // namespace vormel::host
