#pragma once
// The jobs' inputs, read once when a job is asked for: the settings the user
// keeps, the launch settings and the provisioned tools. The jobs themselves
// read nothing process-wide.
#include <string>

#include "media/compose_job.h"
#include "media/convert_job.h"
#include "media/direct_download.h"

namespace kelvo::app {

// The video link is unwrapped when it is a proxied link of the media host.
media::ComposeRequest composeRequest(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                                     const std::string& audioUrl, const std::string& referer);
media::ConvertRequest convertRequest(const std::string& jobId, const std::string& inputPath);
media::DownloadRequest downloadRequest(const std::string& jobId, const std::string& url, const std::string& key);

}  // namespace kelvo::app
