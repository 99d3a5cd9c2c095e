/*
 * Cuts a byte stream into lines, checks each as it completes, and fills a Trace that is handed out
 * only if the whole text passes. ReadTraceFile turns away what it can before opening, then
 * ReadTrace reads chunks and feeds whole lines to one Parser, which keeps the line number, the
 * last time and whether the port is closed. The first refusal ends the reading, and its reason
 * comes back through problem. The parser must see the lines in file order, and End comes after the
 * last one, since only then can a missing close be told.
 */
#include "sim/TraceFile.h"

#include <array>
#include <cerrno>
#include <system_error>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "RSCOM/TracingPort.h"

namespace plenk {

namespace {

// In the order of TraceKind: an index here is cast to a kind and back, so a name added or moved in
// one place must be added or moved in the other.
constexpr std::array<const char*, 13> KindNames = {
    "open", "close", "timeouts", "send", "recv", "timeout", "waiting",
    "rts",  "dtr",   "break",    "mark", "error", "stop"};

// What a header line may say, as the tracing port's users write it.
constexpr std::array<const char*, 6> HeaderKeys = {"program", "command", "file",
                                                   "output",  "port",    "host"};

// A message built by appending, never by a sum that starts with a literal: MinGW's GCC 12
// takes that sum for an overlapping copy and fails the build.
template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string text;
  ((text += parts), ...);
  return text;
}

constexpr std::size_t ChunkBytes = 64 * 1024;
// A time past this many digits is no session's (18 digits of microseconds: 31 000 years).
constexpr std::size_t TimeDigits = 18;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The cap on length is what keeps the later conversions from throwing: 9 digits always fit an int
// and 18 a long long. Leading zeros count towards it, and an empty text is no number.
bool AllDigits(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string MiB(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// Reads the trace line by line, each checked as it comes.
class Parser {
 public:
  explicit Parser(Trace& trace) : trace_(trace) {}

  // False, with problem set, when the line is refused.
  bool Line(std::string_view line);
  // The whole text was read: false when it is no whole trace.
  bool End(bool cutMidLine);
  // Lines taken so far; the line still being gathered is therefore Number() + 1 in messages.
  unsigned Number() const { return number_; }
  const std::string& Problem() const { return problem_; }

 private:
  // Returns false so that a check can refuse and return in one statement. Problems of the file as
  // a whole set problem_ directly and name no line.
  bool Refuse(const std::string& why) {
    problem_ = "line " + std::to_string(number_) + ": " + why;
    return false;
  }
  bool Event(std::string_view line);
  bool ArgsFit(TraceKind kind, std::string_view args);

  Trace& trace_;
  unsigned number_ = 0;
  long long last_ = 0;
  bool closed_ = false;  // the last event was the port's close
  std::string problem_;
};

bool Parser::Line(std::string_view line) {
  ++number_;
  // One carriage return is dropped before the control byte check, which would otherwise refuse
  // every line of a file with CRLF ends.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (const char c : line) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up, and those must pass
    // here as parts of UTF-8 text. A tab is below 0x20 and is refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F)
      return Refuse(Cat("it holds a control byte (", Printable(std::string_view(&c, 1)), ")"));
  }
  if (number_ == 1) {
    const std::string magic = std::string(TraceMagic) + " ";
    if (line.substr(0, magic.size()) != magic) {
      problem_ = "it is not a Plenk trace (no '" + magic + "N' line)";
      return false;
    }
    const std::string_view v = line.substr(magic.size());
    if (!AllDigits(v, 9)) {
      problem_ = "its version is unreadable";
      return false;
    }
    const int version = std::stoi(std::string(v));
    if (version < 1 || version > TraceVersion) {
      problem_ = "it is version " + std::to_string(version) + "; this program reads version " +
                 std::to_string(TraceVersion);
      return false;
    }
    return true;
  }
  const std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos) return Refuse("it is empty");
  if (line[i] == '#') return true;
  if (line[i] == '-') return Refuse("a time cannot be negative");
  if (line[i] >= '0' && line[i] <= '9') return Event(line.substr(i));
  // The key ends at the first space and the value is all that follows, further spaces included:
  // "command a b" gives "command" and "a b". A key alone has an empty value.
  const std::size_t space = line.find(' ', i);
  const std::string_view key = line.substr(i, space == std::string_view::npos ? space : space - i);
  bool known = false;
  for (const char* k : HeaderKeys) known |= key == k;
  if (!known) return Refuse(Cat("unknown header '", Printable(key, 20), "'"));
  if (!trace_.events.empty()) return Refuse("a header line after the events");
  for (const auto& [k, v] : trace_.header)
    if (k == key) return Refuse("a second '" + k + "' line");
  trace_.header.emplace_back(std::string(key), space == std::string_view::npos
                                                   ? std::string()
                                                   : std::string(line.substr(space + 1)));
  return true;
}

bool Parser::ArgsFit(TraceKind kind, std::string_view a) {
  const auto okOrFailed = [](std::string_view s) { return s == "ok" || s == "failed"; };
  switch (kind) {
    case TraceKind::Open: {
      // Searched from the end, so the settings may hold spaces themselves. In "9600,N,8,1 ok" the
      // space is at 10, leaving "ok" to check; a space at 0 would mean no settings at all.
      const std::size_t space = a.rfind(' ');
      return space != std::string_view::npos && space > 0 && okOrFailed(a.substr(space + 1));
    }
    case TraceKind::Close:
      return a.empty();
    case TraceKind::Timeouts:
    case TraceKind::Timeout:
      return AllDigits(a, 9);
    case TraceKind::Send:
    case TraceKind::Recv:
      return a.size() == 2 && HexDigit(a[0]) >= 0 && HexDigit(a[1]) >= 0;
    case TraceKind::Waiting:
      return a == "yes" || a == "no";
    case TraceKind::Rts:
    case TraceKind::Dtr:
    case TraceKind::Break:
      return a.size() > 2 && (a[0] == '0' || a[0] == '1') && a[1] == ' ' &&
             okOrFailed(a.substr(2));
    case TraceKind::Mark:
      return true;
    case TraceKind::Error:
      return !a.empty();
    case TraceKind::Stop:
      return a == "-1" || AllDigits(a, 4);
  }
  return false;
}

// Takes the line from its first digit on. All checks come before the parser's state or the trace
// changes, so a refused line leaves no half-made event.
bool Parser::Event(std::string_view line) {
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits == std::string_view::npos || line[digits] != ' ')
    return Refuse("an event needs a time, one space and its name");
  // Must stand before stoll, which throws on a number too large for its type.
  if (digits > TimeDigits) return Refuse("its time is out of range");
  const long long us = std::stoll(std::string(line.substr(0, digits)));
  std::string_view rest = line.substr(digits + 1);
  const std::size_t space = rest.find(' ');
  const std::string_view name = rest.substr(0, space);
  const std::string_view args =
      space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
  std::optional<TraceKind> kind;
  for (std::size_t k = 0; k < KindNames.size(); ++k)
    if (name == KindNames[k]) kind = static_cast<TraceKind>(k);
  if (!kind) return Refuse(Cat("unknown event '", Printable(name, 20), "'"));
  // A space after the name promises arguments, so "close " is refused although "close" is well
  // formed.
  if ((space != std::string_view::npos && args.empty()) || !ArgsFit(*kind, args))
    return Refuse(Cat("'", Printable(rest), "' is not a well-formed ",
                      KindNames[static_cast<std::size_t>(*kind)], " event"));
  // An open needs its close before the next one, whether it says ok or failed: its result is not
  // looked at here.
  if (*kind == TraceKind::Open && !trace_.events.empty() && !closed_)
    return Refuse("the port opened again without its close");
  // The first event must thus be an open. Equal times pass: 1200 after 1200 is fine, 900 after
  // 1200 is refused, and 0 is fine again if that event is an open.
  if (*kind != TraceKind::Open) {
    if (trace_.events.empty()) return Refuse("an event before the port was opened");
    if (closed_) return Refuse("an event after the port was closed");
    // Times count from each opening of the port, so only an open may go back.
    if (us < last_)
      return Refuse("its time " + std::to_string(us) + " is before the one of the event before");
  }
  last_ = us;
  closed_ = *kind == TraceKind::Close;
  TraceEvent e;
  e.us = us;
  e.line = number_;
  e.kind = *kind;
  if (*kind == TraceKind::Send || *kind == TraceKind::Recv) {
    // "CA" gives 12 * 16 + 10 = 202, or 0xCA. Bytes are kept in the event itself and add nothing
    // to the shared text.
    e.byte = static_cast<std::uint8_t>(HexDigit(args[0]) * 16 + HexDigit(args[1]));
  } else if (!args.empty()) {
    // The offset is taken before the append. If "9600,N,8,1 ok" comes first it gets offset 0 and
    // size 13, and the next arguments start at 13.
    e.argsAt = static_cast<std::uint32_t>(trace_.text.size());
    e.argsSize = static_cast<std::uint32_t>(args.size());
    trace_.text.append(args);
  }
  trace_.events.push_back(e);
  return true;
}

// The order decides which reason is given: no text at all, then a last line without its line end,
// then no events, then a missing close. An unfinished last line was never parsed, hence number_ +
// 1.
bool Parser::End(bool cutMidLine) {
  if (number_ == 0 && !cutMidLine) {
    problem_ = "it is empty";
    return false;
  }
  if (cutMidLine) {
    problem_ = "it is cut short in line " + std::to_string(number_ + 1) + " (no line end)";
    return false;
  }
  if (trace_.events.empty()) {
    problem_ = "it is cut short: it holds no event after its header";
    return false;
  }
  if (!closed_) {
    problem_ = "it is cut short: it ends at line " + std::to_string(number_) +
               " without the port's close";
    return false;
  }
  return true;
}

}  // namespace

const char* TraceKindName(TraceKind kind) { return KindNames[static_cast<std::size_t>(kind)]; }

std::string Trace::Header(const std::string& key) const {
  for (const auto& [k, v] : header)
    if (k == key) return v;
  return {};
}

// A byte is written out again in capitals, so "ca" in the file comes back as "CA". An event
// without arguments has offset and size 0, which gives an empty string.
std::string Trace::Args(const TraceEvent& e) const {
  if (e.kind == TraceKind::Send || e.kind == TraceKind::Recv) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    return {Digits[e.byte >> 4], Digits[e.byte & 0xF]};
  }
  return text.substr(e.argsAt, e.argsSize);
}

std::string Trace::Text(const TraceEvent& e) const {
  const std::string args = Args(e);
  return std::string(TraceKindName(e.kind)) + (args.empty() ? "" : " " + args);
}

std::optional<Trace> ReadTrace(std::istream& in, std::string* problem,
                               const TraceStopTest& stopped, std::size_t maxBytes) {
  Trace trace;
  Parser parser(trace);
  const auto fail = [problem](const std::string& why) -> std::optional<Trace> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  const std::string magic = std::string(TraceMagic) + " ";
  std::vector<char> chunk(ChunkBytes);
  // Lives across chunks, since a line may begin in one and end in another.
  std::string pending;  // the line so far
  std::size_t total = 0;
  for (;;) {
    if (stopped && stopped()) return fail(TraceReadInterrupted);
    // The last read usually comes up short and sets the stream's fail state, yet gcount still
    // tells what arrived. The read after it gets 0 bytes and ends the loop.
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    if (total > maxBytes)
      return fail("it is longer than " + MiB(maxBytes) +
                  ", far longer than any session's trace; it is refused unread");
    const char* p = chunk.data();
    const char* const end = p + got;
    while (p < end) {
      const auto* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      pending.append(p, nl != nullptr ? nl : end);
      if (nl == nullptr) break;
      // The rest of the chunk may be left behind here, because the length check below the loop
      // then refuses the trace.
      if (pending.size() > MaxTraceLine) break;
      if (!parser.Line(pending)) return fail(parser.Problem());
      pending.clear();
      p = nl + 1;
    }
    // Endless text without a line end (the zero device) ends here, not in memory.
    if (parser.Number() == 0 &&
        pending.compare(0, std::min(pending.size(), magic.size()), magic, 0,
                        std::min(pending.size(), magic.size())) != 0)
      return fail("it is not a Plenk trace (no '" + magic + "N' line)");
    // Checked after each chunk as well as at each line end, so pending can outgrow the limit by no
    // more than about one chunk. A carriage return counts towards the length; exactly 16384 bytes
    // still pass.
    if (pending.size() > MaxTraceLine)
      return fail("line " + std::to_string(parser.Number() + 1) + " is longer than " +
                  std::to_string(MaxTraceLine >> 10) + " KiB; no trace's line is");
  }
  // Asked again so that a stop during the last read is reported as one, not as a trace cut short.
  if (stopped && stopped()) return fail(TraceReadInterrupted);
  // Only bad() tells of a read error here; the fail state is normal at the end of the text.
  if (in.bad()) return fail("it could not be read to its end");
  if (!parser.End(!pending.empty())) return fail(parser.Problem());
  return trace;
}

std::optional<Trace> ReadTraceFile(const std::string& path, std::string* problem,
                                   const TraceStopTest& stopped, std::size_t maxBytes) {
  const auto fail = [problem](const std::string& why) -> std::optional<Trace> {
    if (problem != nullptr) *problem = why;
    return std::nullopt;
  };
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("it is a folder");
  // A file that says its size is refused before a byte of it is read.
  if (fs::is_regular_file(path, ec)) {
    // Pipes and devices have no size to ask for and skip this, as does a file whose size can't be
    // had; ReadTrace's own count of bytes still bounds them.
    const auto size = fs::file_size(path, ec);
    if (!ec && size > maxBytes)
      return fail("it is " + MiB(size) + " long, far longer than any session's trace (at most " +
                  MiB(maxBytes) + "); it is refused unread");
  }
  // Cleared so that an older error is not given as the reason; if the open leaves it at 0, the
  // message goes without one.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail("it does not open" +
                (errno != 0 ? " (" + std::error_code(errno, std::generic_category()).message() + ")"
                            : std::string()));
  return ReadTrace(in, problem, stopped, maxBytes);
}

// Here max counts characters, not bytes: an escape counts as one though it prints four. The cut is
// made only if text remains, so with max 3 "abc" stays whole and "abcd" becomes "abc…".
std::string Printable(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t shown = 0;
  const auto escape = [&out](unsigned char u) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    out += "\\x";
    out += Digits[u >> 4];
    out += Digits[u & 0xF];
  };
  for (std::size_t i = 0; i < text.size(); ++shown) {
    if (shown == max) return out + "…";
    const auto u = static_cast<unsigned char>(text[i]);
    if (u < 0x80) {
      if (u < 0x20 || u == 0x7F)
        escape(u);
      else
        out += text[i];
      ++i;
      continue;
    }
    // One UTF-8 character whole, or its first byte escaped.
    const std::size_t n = u >= 0xF0 && u < 0xF5 ? 4 : u >= 0xE0 ? 3 : u >= 0xC2 && u < 0xE0 ? 2 : 0;
    bool whole = n > 0 && i + n <= text.size();
    // The lead byte gives its low bits and each following byte six more: C3 A9 starts with 3, then
    // 3 << 6 | 0x29 makes 0xE9.
    std::uint32_t cp = n == 2 ? u & 0x1F : n == 3 ? u & 0x0F : u & 0x07;
    for (std::size_t k = 1; whole && k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      whole = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    // Refuses values written in more bytes than they need, surrogates, values past 0x10FFFF and
    // the C1 controls. C2 85 is well formed but makes 0x85, so it prints as \xC2\x85.
    whole = whole && !(n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) &&
            !(n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) && !(cp >= 0x80 && cp < 0xA0);
    if (whole) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      escape(u);
      // Moves on by one byte only, so that a good character right after a broken one is still
      // found.
      ++i;
    }
  }
  return out;
}

}  // namespace plenk
