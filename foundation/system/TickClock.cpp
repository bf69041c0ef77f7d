#include "foundation/system/TickClock.h"

#include "foundation/system/Utils.h"

namespace ds {
namespace {

class SystemClock final : public TickClock {
 public:
  uint64_t NowMs() override { return GetTickCountMs(); }
  int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) override {
    return ds::WaitForEither(first, second, timeout_ms);
  }
};

}  // namespace

TickClock& SystemTickClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace ds
