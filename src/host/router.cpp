/*
 * Maps a message's type to its route and runs the handler on the calling thread; undecodable or
 * unrouted messages run nothing.
 */
#include "host/router.h"

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "host/session.h"

namespace vormel::host {

void Route::run(Session& s, Incoming m) const {
  if (handleSession) {
    handleSession(s, m);
  } else if (handle) {
    handle(s, m);
  }
}

void MessageRouter::add(std::string type, Route route) { routes_[std::move(type)] = std::move(route); }

const Route* MessageRouter::find(std::string_view type) const {
  auto it = routes_.find(std::string(type));
  return it == routes_.end() ? nullptr : &it->second;
}

bool MessageRouter::dispatch(Session& s, std::string_view payload) const {
  auto obj = parseObject(payload);
  if (!obj) return false;
  auto type = messageType(*obj);
  if (!type) return false;
  const Route* r = find(*type);
  if (r == nullptr) return false;
  // Incoming refers to locals of this call, so a handler that starts a task must copy what the
  // task needs.
  r->run(s, Incoming{*type, *obj, payload});
  return true;
}

}  // namespace vormel::host
