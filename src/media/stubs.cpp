// Placeholders until the media jobs land.
#include "media/compose_job.h"
#include "media/convert_job.h"
#include "media/direct_download.h"
#include "media/file_to_base64.h"
#include "media/probe.h"
#include "media/tools.h"
#include "shell/opener.h"

namespace kelvo::media {
// Gives the media, shell and server entry points bodies that ignore their arguments and start no
// work, so that callers can link and run; only the output path is really built, and the file
// loader answers each request with a status alone.
void getFFMPEG() {}
void provisionTools(const assets::AssetSet&) {}
std::string ffmpegPath() { return ""; }
std::string ytdlpPath() { return ""; }
std::string parseYoutuVideo(const std::string&) { return ""; }
void composeVideo(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&) {}
void convertVideo(const std::string&, const std::string&) {}
// Plain joining with no look at the disk: "/tmp", "7" and "a" give "/tmp/7_a.mp4", and the same
// three values give the same path each time.
std::string downloadOutputPath(const std::string& dir, const std::string& jobId, const std::string& key) {
  return dir + "/" + jobId + "_" + key + ".mp4";
}
void downloadFileJob(const std::string&, const std::string&, const std::string&, const std::string&) {}
std::string fileToBase64(const std::string&, const std::string&) { return ""; }
}  // namespace kelvo::media

namespace kelvo::shell {
void openInFileBrowser(const std::string&) {}
}  // namespace kelvo::shell

#include "server/file_loader.h"
namespace kelvo::server {
// Sets the status and leaves the reply's body and headers as they were handed in.
void FileLoader::ServeHTTP(const httplib::Request&, httplib::Response& res) const { res.status = 404; }
}  // namespace kelvo::server
