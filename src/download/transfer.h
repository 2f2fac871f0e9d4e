// The transfer of a job's file into its .part file.
#pragma once

#include <string>

#include "download/manager.h"

namespace ostrand {

// Runs one transfer of the job `id` to its end; every outcome is a job state.
void transfer_file(DownloadManager manager, std::string id);

}  // namespace ostrand
