// The signals that ask a run to stop (SIGHUP, SIGINT, SIGQUIT, SIGTERM:
// what a user, a terminal or a service manager sends), caught while a file
// is rewritten in place so that the rewrite can be undone first.
#pragma once

namespace keyveil {

// From now until the process ends, the stop signals only set a flag, which
// the rewrite reads between blocks; a second one changes nothing. A signal
// that was ignored when the tool started (nohup, a background job) stays
// ignored. Handlers stay in place to the end, so a signal that comes after
// the last byte was rewritten cannot make a finished run look unfinished.
void catch_stop_signals() noexcept;

// The first stop signal caught, or 0.
int stop_requested() noexcept;

// Ends the process by the signal caught, with its default action, so that
// the caller sees the status it would have seen without the handler (130
// for SIGINT, 143 for SIGTERM from a shell). Prints nothing.
[[noreturn]] void end_by_stop_signal() noexcept;

}  // namespace keyveil
