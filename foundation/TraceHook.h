#pragma once
// TraceHook: where the timers and the options store send their trace events until the
// debug-trace channel is built in. Safe from any thread.
#include <exception>
#include <functional>
#include <string_view>

namespace ds {

// Receives an event and its detail; the default writes them to standard error.
using TraceHookFunction = std::function<void(std::string_view event, std::string_view detail)>;

// Replaces the receiver; an empty function restores the default. Returns the previous one.
TraceHookFunction SetTraceHook(TraceHookFunction hook);

// Event "Exception" with the exception's message ("Unknown" when e is null).
void TraceException(const std::exception* e) noexcept;
// Announces the calling thread's name.
void TraceNameThread(std::string_view name) noexcept;

}  // namespace ds
