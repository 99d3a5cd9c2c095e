#pragma once
// The history command's words.

#include <CLI/CLI.hpp>
#include <string>

#include "record/History.h"

namespace plenk {

struct HistoryWords {
  HistoryQuery query;
  std::string result;  // "ok" or "error"
  std::string since;   // ISO 8601 date or time, or a span back from now: 30m, 12h, 7d
  std::string sha256;
  std::string unit;
  CLI::Option* recordOption = nullptr;
  CLI::Option* lastOption = nullptr;
  CLI::Option* idOption = nullptr;
};

CLI::App* AddHistoryCommand(CLI::App& app, HistoryWords& words);

// The query the words make; problem says why they make none.
bool FinishHistory(HistoryWords& words, std::string* problem);

}  // namespace plenk
