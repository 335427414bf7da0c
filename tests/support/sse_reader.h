#pragma once
// Reads a server-sent-events stream into (event, data) pairs until told to stop.
#include <string>
#include <utility>
#include <vector>

namespace kelvo::testing {

class SseParser {
 public:
  // Feeds raw bytes; complete messages are appended to messages().
  void feed(const char* data, std::size_t length) {
    buffer_.append(data, length);
    std::size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      const std::string block = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      std::string event, payload;
      std::size_t pos = 0;
      while (pos <= block.size()) {
        std::size_t lineEnd = block.find('\n', pos);
        if (lineEnd == std::string::npos) lineEnd = block.size();
        const std::string line = block.substr(pos, lineEnd - pos);
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) payload = line.substr(6);
        pos = lineEnd + 1;
      }
      if (!event.empty()) messages_.emplace_back(event, payload);
    }
  }
  const std::vector<std::pair<std::string, std::string>>& messages() const { return messages_; }

 private:
  std::string buffer_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace kelvo::testing
