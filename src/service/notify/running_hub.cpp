/*
 * Runs a hub on one thread of its own; the work guard keeps run() from returning while no
 * connection is open.
 */
#include "service/notify/running_hub.h"

namespace kelvo::service::notify {

RunningHub::RunningHub(TokenResolver resolveToken, HubOptions options)
    : work_(boost::asio::make_work_guard(context_)),
      hub_(context_, std::move(resolveToken), options),
      thread_([this] { context_.run(); }) {}

RunningHub::~RunningHub() {
  hub_.stop();
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kelvo::service::notify
