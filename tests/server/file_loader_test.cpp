// The local media file server as the page reaches it: through the real loopback
// server on 127.0.0.1, with the session the page holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "server/file_loader.h"
#include "support/running_program.h"
#include "support/serving_loopback.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace kelvo::server {
namespace {

using kelvo::testing::TempDir;

// Deterministic bytes for a position, so any part of a body can be checked.
std::string patternBytes(std::size_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  // 251 is prime, so the values repeat only every 251 bytes: positions 0, 1 and 2 give 7, 138 and
  // 18. A body shifted by a few bytes therefore does not match, and patternBytes(500, 10) equals
  // bytes 500 to 509 of the whole pattern.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(((offset + i) * 131 + 7) % 251);
  return bytes;
}

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next line asks the server for it.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Reduces ServingLoopback to the client that carries the page's session. It must outlive the
// requests made through its clients.
class MediaServer {
 public:
  std::unique_ptr<httplib::Client> client() const { return loopback_.client(); }

 private:
  kelvo::testing::ServingLoopback loopback_;
};

// The path is encoded with its leading slash, so "/dev/zero" becomes "/L2Rldi96ZXJv.file".
std::string playLink(const std::string& path) { return "/" + util::base64Encode(path) + ".file"; }

// The headers this server writes itself; httplib adds only its connection headers.
bool onlyOwnHeaders(const httplib::Headers& headers) {
  // Names the offending header in its own failure, since the caller's message only tells which
  // case it was.
  for (const auto& [name, value] : headers) {
    if (name != "Content-Type" && name != "Content-Length" && name != "Content-Range" && name != "Keep-Alive" &&
        name != "Connection") {
      ADD_FAILURE() << "unexpected header " << name << ": " << value;
      return false;
    }
  }
  return true;
}

struct Case {
  const char* name;
  std::string path;
  std::string range;  // "" for none
  int status;
  // For a refused request this is the exact error text. Its size also gives the expected
  // Content-Length.
  std::string body;
  std::string contentRange;  // "" for none
};

TEST(FileLoader, AnswersEachRequestAsTheTableSays) {
  TempDir dir;
  const std::string file = dir / "clip one.mp4";
  const std::string content = patternBytes(0, 1000);
  writeFile(file, content);
  const std::string empty = dir / "empty.mp4";
  writeFile(empty, "");
  const std::string link = playLink(file);
  const std::string encoded = util::base64Encode(file);
  const std::string missing = dir / "missing.mp4";
  // Opening a FIFO for reading normally blocks until somebody writes, so a server that simply
  // opened it would hang here instead of answering 404.
  const std::string fifo = dir / "pipe.mp4";
  ::mkfifo(fifo.c_str(), 0600);
  // Named like a video, so the refusal has to come from what it is and not from its extension.
  const std::string folder = dir / "folder.mp4";
  std::filesystem::create_directory(folder);

  // Both ends of a range are inclusive: "bytes=0-1" is two bytes, and 999 is the last valid
  // position of 1000. A last position of 1000 is refused, not cut to the size, while one that
  // cannot be read as a number means the end of the file. The error text shows the decoded path
  // when decoding worked and the raw link when it did not.
  const std::vector<Case> cases = {
      {"whole file", link, "", 200, content, ""},
      {"link without its leading slash part", "/" + encoded + ".file", "", 200, content, ""},
      {"first two bytes", link, "bytes=0-1", 206, content.substr(0, 2), "bytes 0-1/1000"},
      {"from 500 on", link, "bytes=500-", 206, content.substr(500), "bytes 500-999/1000"},
      {"the last byte", link, "bytes=999-999", 206, content.substr(999), "bytes 999-999/1000"},
      {"plus signs", link, "bytes=+5-+9", 206, content.substr(5, 5), "bytes 5-9/1000"},
      {"unreadable last position means to the end", link, "bytes=10-x", 206, content.substr(10), "bytes 10-999/1000"},
      {"last position at the size", link, "bytes=0-1000", 400, "Invalid Range header", ""},
      {"first position at the size", link, "bytes=1000-", 400, "Invalid Range header", ""},
      {"first after last", link, "bytes=5-2", 400, "Invalid Range header", ""},
      {"suffix range", link, "bytes=-500", 400, "Invalid Range header", ""},
      {"two ranges", link, "bytes=0-1,5-6", 400, "Invalid Range header", ""},
      {"other unit", link, "items=0-1", 400, "Invalid Range header", ""},
      {"blank before the number", link, "bytes= 0-1", 400, "Invalid Range header", ""},
      {"range on an empty file", playLink(empty), "bytes=0-", 400, "Invalid Range header", ""},
      {"empty file whole", playLink(empty), "", 200, "", ""},
      {".file inside the base64 is removed", "/" + encoded.substr(0, 4) + ".file" + encoded.substr(4) + ".file", "",
       200, content, ""},
      {"missing file", playLink(missing), "", 404, "Could not load file " + missing, ""},
      {"a FIFO nobody writes to", playLink(fifo), "", 404, "Could not load file " + fifo, ""},
      {"a FIFO with a range", playLink(fifo), "bytes=0-", 404, "Could not load file " + fifo, ""},
      {"a folder", playLink(folder), "", 404, "Could not load file " + folder, ""},
      {"a device", playLink("/dev/zero"), "", 404, "Could not load file /dev/zero", ""},
      {"not base64", "/not-base64!.file", "", 400, "Could not load file not-base64!.file", ""},
      {"bad padding", "/" + encoded.substr(1) + ".file", "", 400, "Could not load file " + encoded.substr(1) + ".file",
       ""},
  };

  MediaServer server;
  const auto client = server.client();
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    const auto res = client->Get(c.path.c_str(), headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
    // get_header_value gives "" for an absent header, so rows with an empty contentRange also
    // check that none was sent.
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size())) << c.name;
    if (c.status < 300) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "video/mp4") << c.name;
      // Checked only for successful answers; refusals are held to their type, length and text.
      EXPECT_TRUE(onlyOwnHeaders(res->headers)) << c.name;
    } else {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST(FileLoader, WritesTheRequestedPathToStandardErrorOnlyForDecodablePaths) {
  TempDir dir;
  const std::string file = dir / "a.mp4";
  writeFile(file, "abc");
  MediaServer server;
  const auto client = server.client();

  ::testing::internal::CaptureStderr();
  // The server runs in this process, so its standard error can be captured. The comparison covers
  // the whole output, so the undecodable second link must add no line.
  ASSERT_TRUE(client->Get(playLink(file).c_str()));
  ASSERT_TRUE(client->Get("/***.file"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Requesting file: " + file + "\n");
}

TEST(FileLoader, ServesOverlappingRangesOfOneFileAtOnce) {
  TempDir dir;
  const std::string file = dir / "shared.mp4";
  const std::size_t size = 5'000'000;
  writeFile(file, patternBytes(0, size));
  MediaServer server;

  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      const auto client = server.client();
      // Ranges start 400,000 bytes apart and cover 1,500,001 bytes, so neighbours share 1,100,001.
      // The last one ends at 4,300,000, inside the 5,000,000 bytes. Mixing up the file position
      // between readers would produce wrong bytes.
      const std::size_t first = static_cast<std::size_t>(i) * 400'000;
      const std::size_t last = first + 1'500'000;
      const auto res = client->Get(playLink(file).c_str(),
                                  {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
      if (res && res->status == 206 && res->body == patternBytes(first, last - first + 1)) ++good;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(good.load(), 8);
}

// Counts this process's open descriptors that point at the path, which includes the server's
// because it runs here too. The error_code form is used because a descriptor may be closed between
// listing and reading it, and that must not throw.
int handlesOn(const std::string& path) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
  }
  return count;
}

TEST(FileLoader, ClosesTheFileWhenThePageStopsReadingHalfWay) {
  TempDir dir;
  const std::string file = dir / "long.mp4";
  // 64 MiB is meant to exceed what the socket buffers can hold, so the server is still sending
  // when the client leaves.
  writeFile(file, std::string(64 * 1024 * 1024, 'v'));
  MediaServer server;
  const auto client = server.client();
  std::size_t received = 0;
  const auto res = client->Get(playLink(file).c_str(), [&](const char*, std::size_t length) {
    received += length;
    return received < 1024 * 1024;  // the player goes away after a megabyte
  });
  EXPECT_LT(received, 64u * 1024 * 1024);
  int open = handlesOn(file);
  // The server learns of the lost client only when it next uses the connection, so the check is
  // repeated for up to 200 times 25 ms, 5 seconds.
  for (int i = 0; i < 200 && open > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    open = handlesOn(file);
  }
  EXPECT_EQ(open, 0);
}

long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) skips "VmHWM:", and stol passes over the blanks and stops before the unit, so
    // "VmHWM:  5120 kB" gives 5120.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(FileLoader, StreamsAFileOfSeveralGigabytesInFlatMemory) {
  TempDir dir;
  const std::string file = dir / "huge.mp4";
  const std::int64_t size = 3'300'000'000;  // past 2^31, sparse on disk
  // The mark lies at 3,297,000,000, beyond what a signed 32-bit offset can express, so a truncated
  // position would miss it.
  const std::int64_t markAt = size - 3'000'000;
  const std::string mark = "kelvo-mark";
  {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file leaves a hole that reads as zero bytes and takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, mark.data(), mark.size(), markAt), static_cast<ssize_t>(mark.size()));
    ::close(fd);
  }
  MediaServer server;
  const auto client = server.client();
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak count here
  // Taken after the reset and before the first request. Client and server share the process, so
  // the callback below must not collect the body, or the client's copy would count.
  const long before = peakResidentKiB();

  std::int64_t received = 0;
  std::string seenMark;
  const auto res = client->Get(playLink(file).c_str(), [&](const char* data, std::size_t length) {
    const std::int64_t start = received;
    received += static_cast<std::int64_t>(length);
    // Runs for the chunk in which the mark begins and copies at most ten bytes. If the chunk ends
    // inside the mark, the copy is shorter.
    if (markAt >= start && markAt < received) seenMark.assign(data + (markAt - start), std::min<std::int64_t>(received - markAt, 10));
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(size));
  EXPECT_EQ(received, size);
  // Compares only the start of the mark because the copy may be cut at the chunk's end. The range
  // request below checks all ten bytes.
  EXPECT_EQ(seenMark.substr(0, 4), mark.substr(0, 4));

  // The end is inclusive, so adding 9 asks for ten bytes.
  const std::string range = "bytes=" + std::to_string(markAt) + "-" + std::to_string(markAt + 9);
  const auto part = client->Get(playLink(file).c_str(), {{"Range", range}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, mark);
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes " + std::to_string(markAt) + "-" + std::to_string(markAt + 9) + "/" + std::to_string(size));

  const auto tail = client->Get(playLink(file).c_str(), {{"Range", "bytes=" + std::to_string(size - 5) + "-"}});
  ASSERT_TRUE(tail);
  // The last five bytes lie in the hole after the mark, so they are zeros.
  EXPECT_EQ(tail->body, std::string(5, '\0'));

  // Both figures are in KiB, so the bound is 64 MiB, a small fraction of the 3.3 GB sent.
  const long grewKiB = peakResidentKiB() - before;
  EXPECT_LT(grewKiB, 64 * 1024) << "serving 3.3 GB raised the peak memory by " << grewKiB << " KiB";
}

TEST(FileLoader, TheRunningProgramServesARangeFromTheMiddleOfAFile) {
  kelvo::testing::RunningProgram program;
  // writeFile creates no folders and reports no error, so Downloads has to exist in the program's
  // directory already.
  const std::string file = (program.dir() / "Downloads" / "clip.mp4").string();
  writeFile(file, patternBytes(0, 300'000));
  // Both ends count, so this asks for 200000 - 123457 + 1 = 76,544 bytes. The expected body is
  // computed from its offset alone, without reading the file back.
  const auto reply = program.client()->Get(playLink(file).c_str(), {{"Range", "bytes=123457-200000"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 206);
  EXPECT_EQ(reply->get_header_value("Content-Range"), "bytes 123457-200000/300000");
  EXPECT_EQ(reply->body, patternBytes(123457, 200000 - 123457 + 1));
}

}  // namespace
}  // namespace kelvo::server
