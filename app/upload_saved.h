// The upload of a run saved earlier (an offline run, or one whose upload
// failed): load the session, claim it, send the four saved reports, post
// the final status.
#pragma once

#include "app/options.h"

namespace quav {

struct MainHost;

// Uploads the run saved in options.Upload to the session of
// selectedCode(options). Nothing is sent before the saved reports have
// been checked, nor once the session turns out to want something else
// (unless options.Force). Returns 0 once the server acknowledged the
// reports, 1 for a bad code, saved run, refused session, load or claim, 3
// when the upload failed.
int runUploadSaved(const Options& options, const MainHost& host);

}  // namespace quav
