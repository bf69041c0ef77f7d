#pragma once
// Files that only their owner may read, written so that a reader never sees half a file: the
// bytes go into a new file of mode 0600 beside the target, are synced, and the new file is then
// renamed over the target. A failed write leaves the previous file as it was. Safe from any
// thread; two writers of one path leave one whole file, the last renamed.
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace ds {

// Replaces path with a file of mode 0600 holding bytes. A link at path is replaced, never
// followed. The status names the path and the reason, never the bytes.
Status WritePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace ds
