/*
 * Lists the App methods that the bridge can call, each paired with its name as text. The compiler
 * does not compare the two, so a renamed method needs its text checked by hand.
 */
#include "app/method_table.h"

namespace kelvo::app {

server::MethodTable methodTable(const App& app) {
  using server::bind;
  // A new App method compiles without an entry here but stays out of the table. onStartup and
  // onSecondInstanceLaunch are left out because they are shell callbacks, not page calls.
  return {
      bind<&App::CancelJob>(app, "CancelJob"),
      bind<&App::CheckUpdate>(app, "CheckUpdate"),
      bind<&App::CloseWindow>(app, "CloseWindow"),
      bind<&App::ChooseFile>(app, "ChooseFile"),
      bind<&App::ChooseSaveDir>(app, "ChooseSaveDir"),
      bind<&App::DownloadFile>(app, "DownloadFile"),
      bind<&App::DownloadVideo>(app, "DownloadVideo"),
      bind<&App::FileToBase64>(app, "FileToBase64"),
      bind<&App::GetConfig>(app, "GetConfig"),
      bind<&App::Greet>(app, "Greet"),
      bind<&App::MergeStreams>(app, "MergeStreams"),
      bind<&App::MergeVideo>(app, "MergeVideo"),
      bind<&App::NotifyJobDone>(app, "NotifyJobDone"),
      bind<&App::OpenFileBrowser>(app, "OpenFileBrowser"),
      bind<&App::ParseYoutuVideo>(app, "ParseYoutuVideo"),
      bind<&App::SaveConfig>(app, "SaveConfig"),
      bind<&App::SetConfig>(app, "SetConfig"),
      bind<&App::SetServiceJobs>(app, "SetServiceJobs"),
      bind<&App::VideoConvert>(app, "VideoConvert"),
  };
}

}  // namespace kelvo::app
