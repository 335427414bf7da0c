#pragma once
// A response body that is a range of an open file, read piece by piece as the
// connection takes it, so a large file never sits in memory whole.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "util/fd.h"

namespace kelvo::service::http {

struct FileRangeBody {
  struct value_type {
    util::UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), position_(body.offset), remaining_(body.length) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (remaining_ == 0) return boost::none;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
      ssize_t n;
      do {
        n = ::pread(body_.fd.get(), buffer_.data(), want, static_cast<off_t>(position_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank under us: the promised length cannot be kept
        ec = boost::beast::http::error::partial_message;
        return boost::none;
      }
      position_ += static_cast<std::uint64_t>(n);
      remaining_ -= static_cast<std::uint64_t>(n);
      return {{const_buffers_type(buffer_.data(), static_cast<std::size_t>(n)), remaining_ > 0}};
    }

   private:
    const value_type& body_;
    std::uint64_t position_;
    std::uint64_t remaining_;
    std::array<char, 64 * 1024> buffer_{};
  };
};

}  // namespace kelvo::service::http
