#pragma once
// The notification hub on an I/O thread of its own.
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "service/notify/hub.h"

namespace kelvo::service::notify {

class RunningHub {
 public:
  RunningHub(TokenResolver resolveToken, HubOptions options);
  ~RunningHub();  // closes every connection, then ends the thread
  RunningHub(const RunningHub&) = delete;
  RunningHub& operator=(const RunningHub&) = delete;

  Hub& hub() { return hub_; }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  Hub hub_;
  std::thread thread_;
};

}  // namespace kelvo::service::notify
