#pragma once
// A trace as plenk-update --trace writes it (see RSCOM/TracingPort.h), read strictly: every
// line is the first line, a known header line before the first event, a comment, or a
// well-formed event at a time that never goes back within an opening of the port; and the
// last event is the port's close. Anything else is refused with its line before any replay
// starts, so that a damaged trace is never taken for a program or a device that departs.
// The whole trace is held in memory, in a few bytes per event more than its text; a trace
// past MaxTraceBytes is refused unread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plenk {

// Far above a whole session's trace (a full flash makes about 650 kB, a window session of a
// day's flashes a few MiB), and low enough that a trace in memory stays small.
inline constexpr std::size_t MaxTraceBytes = 64u << 20;
// No line the tracing port writes comes near this; a longer one is no trace's.
inline constexpr std::size_t MaxTraceLine = 16u << 10;

enum class TraceKind : std::uint8_t {
  Open,      // SETTINGS ok|failed
  Close,     //
  Timeouts,  // C
  Send,      // XX
  Recv,      // XX
  Timeout,   // MS
  Waiting,   // yes|no
  Rts,       // 1|0 ok|failed
  Dtr,       // 1|0 ok|failed
  Break,     // 1|0 ok|failed
  Mark,      // TEXT
  Error,     // TEXT: a read or write that failed, in the system's words
  Stop,      // SIGNAL: a stop was asked for (-1: without a signal)
};

// The event's name in the trace ("send").
const char* TraceKindName(TraceKind kind);

struct TraceEvent {
  long long us = 0;    // since the port opened
  unsigned line = 0;   // in the file, from 1
  TraceKind kind = TraceKind::Mark;
  std::uint8_t byte = 0;       // of send and recv
  std::uint32_t argsAt = 0;    // the rest of the line, in the trace's text
  std::uint32_t argsSize = 0;
};

struct Trace {
  std::vector<std::pair<std::string, std::string>> header;
  // Never moved once read: no doubling of a vector's copy while a large trace loads.
  std::deque<TraceEvent> events;
  std::string text;  // the events' arguments, one after the other

  // The header's value for key, empty when there is none.
  std::string Header(const std::string& key) const;
  // The rest of the event's line after its name ("9600,N,8,1 ok"); a byte as two hex digits.
  std::string Args(const TraceEvent& e) const;
  // "send CA": the event without its time.
  std::string Text(const TraceEvent& e) const;
};

// Asked now and then while a trace is read: true ends the reading ("interrupted").
using TraceStopTest = std::function<bool()>;

// The problem of a reading that a stop ended.
inline constexpr const char* TraceReadInterrupted = "its reading was interrupted";

// Empty, with the reason in problem, when the text is not a whole trace this program reads.
// Reads at most maxBytes (and one more, to know there is more).
std::optional<Trace> ReadTrace(std::istream& in, std::string* problem,
                               const TraceStopTest& stopped = {},
                               std::size_t maxBytes = MaxTraceBytes);
std::optional<Trace> ReadTraceFile(const std::string& path, std::string* problem,
                                   const TraceStopTest& stopped = {},
                                   std::size_t maxBytes = MaxTraceBytes);

// Text from a trace made safe to print: control bytes, bytes that are no UTF-8 and the C1
// controls as \xNN; past max characters cut with "…".
std::string Printable(std::string_view text, std::size_t max = 60);

}  // namespace plenk
