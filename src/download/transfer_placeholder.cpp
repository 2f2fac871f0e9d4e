// Stands in for the transfer until it is built: the job stays as it was left (queued or
// connecting), so only the creation and the verification of placed files can be exercised.
#include "download/transfer.h"

namespace ostrand {

void transfer_file(DownloadManager, std::string) {}

}  // namespace ostrand
