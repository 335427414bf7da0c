#pragma once
// App: the methods the page can call. It holds no state of its own; each method
// forwards to the module that owns the behaviour.
#include <string>
#include <vector>

namespace kelvo::app {

class App {
 public:
  // Ends the running download, join or conversion started with this job id and
  // quality key ("" for a conversion); it fails with a text in `language` ("cn"
  // or English). "success" when one was running, "" for an unknown or
  // finished job, which is left as it is.
  std::string CancelJob(const std::string& jobId, const std::string& key, const std::string& language) const;
  void CheckUpdate() const;
  // Cancels every running job (its fail text in `language`), waits until each
  // has ended and removed what it wrote, then closes the window. "success".
  std::string CloseWindow(const std::string& language) const;
  std::string ChooseFile(const std::string& patterns) const;
  std::string ChooseSaveDir() const;
  std::string DownloadFile(const std::string& jobId, const std::string& url, const std::string& key) const;
  std::string DownloadVideo(const std::string& jobId, const std::string& key, const std::string& link) const;
  std::string FileToBase64(const std::string& path, const std::string& key) const;
  std::string GetConfig() const;
  std::string Greet(const std::string& name) const;
  // Tells the desktop that a job has ended ("Downloading finished!" or the
  // failure text, with the video's title), unless the person is looking at the
  // window, the setting is off or there is no window. "shown" when it was sent, else "".
  std::string NotifyJobDone(const std::string& heading, const std::string& body) const;
  std::string MergeVideo(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                         const std::string& audioUrl, const std::string& referer) const;
  // MergeVideo of one rendition of a manifest: the streams to take, each as
  // decimal digits ("" leaves that choice to FFmpeg), as a merge link names them.
  std::string MergeStreams(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                           const std::string& audioUrl, const std::string& referer, const std::string& videoStream,
                           const std::string& audioStream) const;
  std::string OpenFileBrowser() const;
  std::string ParseYoutuVideo(const std::string& link) const;
  void SaveConfig() const;
  void SetConfig(const std::string& name, const std::string& value) const;
  // How many joins the page now waits for on the service (decimal digits), so
  // that closing the window asks about them too. "success", or "" for a count
  // that is not one, which changes nothing.
  std::string SetServiceJobs(const std::string& count) const;
  std::string VideoConvert(const std::string& jobId, const std::string& inputPath) const;

  // Shell callbacks.
  void onStartup() const;
  void onSecondInstanceLaunch(const std::vector<std::string>& args) const;
};

}  // namespace kelvo::app
