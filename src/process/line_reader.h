#pragma once
// Reads a child's pipe to its end and hands over each line as it arrives.
#include <functional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace kelvo::process {

// A line ends with its line feed; text after the last line feed is not looked
// at. `prefix` goes before each line in the debug log, `readError` before a
// read error in the error log.
class LineReader {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  LineReader(util::UniqueFd pipe, std::string prefix, std::string readError, LineHandler onLine);
  void run();

 private:
  util::UniqueFd pipe_;
  std::string prefix_;
  std::string readError_;
  LineHandler onLine_;
};

}  // namespace kelvo::process
