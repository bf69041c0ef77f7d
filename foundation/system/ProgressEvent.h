#pragma once
// ProgressEvent: the handler type long operations report their progress to.
#include <cstdint>
#include <functional>

namespace ds {

class TObject;

// A progress report of a long operation: the sender, its progress figure (a count or a
// position, as the sender documents) and a continue flag that arrives true; the handler
// clears it to ask the sender to stop.
using TProgressEvent = std::function<void(TObject* sender, int64_t progress, bool& Continue)>;

}  // namespace ds
