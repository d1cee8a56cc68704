// quorvane-probe: connects to a Quorvane server the way a game client does,
// one step at a time, and says in plain words what happened and what it
// most likely means. For players and operators who cannot connect.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/log_text.hpp"
#include "ui/probe/probe.hpp"

namespace {

using namespace quorvane;
using probe::Exit;

// Printed unchanged for --help. main returns the numeric value of probe::Exit, so the status table
// here has to match that enum.
constexpr const char* kUsage =
    "usage: quorvane-probe [--name NAME] [--timeout SECONDS] [--source ADDRESS] [--watch]\n"
    "                      [--json] HOST [PORT]      (or HOST:PORT)\n"
    "Connects to the Quorvane server at HOST (port 1500 unless PORT is given) the way\n"
    "a game client does, and says what happened at each step and what it means.\n"
    "HOST:PORT is the form the server prints (quorvane-probe 203.0.113.7:1500).\n"
    "\n"
    "  --name NAME        the player name to register with (default probe, at most 20 bytes)\n"
    "  --timeout SECONDS  how long each step may wait for the server (default 5)\n"
    "  --source ADDRESS   connect from this local IPv4 address (default: the system's choice)\n"
    "  --watch            stay registered and print the messages received each second,\n"
    "                     until Ctrl-C (or SIGTERM); then leave with the quit request\n"
    "  --json             print one JSON object (steps, outcome, exit code) instead of text\n"
    "\n"
    "Exit status:\n"
    "   0  the whole exchange worked\n"
    "   1  bad command line\n"
    "   2  the name does not resolve to an IPv4 address\n"
    "   3  connection refused: nothing listens on that port\n"
    "   4  connecting timed out: a firewall or router drops the connection\n"
    "   5  the host cannot be reached (no route), or another connect error\n"
    "   6  the server is full\n"
    "   7  the server did not answer a step in time\n"
    "   8  not a Quorvane server, a different version, or an answer that does not fit\n"
    "   9  the server closed the connection during the exchange\n"
    "  10  interrupted (Ctrl-C) before the exchange ended\n";

[[noreturn]] void Usage(const std::string& text) {
  // The message is escaped because it can echo raw command-line bytes, such as an unknown option
  // or a bad value.
  std::fprintf(stderr, "quorvane-probe: %s (see --help)\n", EscapeForLog(text).c_str());
  std::exit(static_cast<int>(Exit::kUsage));
}

probe::Arguments Parse(int argc, char** argv) {
  // argv[0], the program name, is skipped. ParseArguments stops at the first --help or error, so
  // help is set only when --help came before any bad argument.
  probe::Arguments args = probe::ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (args.help) {
    // Help goes to stdout with status 0, while usage errors go to stderr with the bad-command-line
    // status.
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (!args.error.empty()) Usage(args.error);
  return args;
}

void PrintStep(const probe::Step& step) {
  // Fixed-width columns keep the steps aligned: status padded to 4, name to 8, time to 9 with one
  // decimal. The flush makes each step appear while the next one is still waiting.
  std::printf("  %-4s  %-8s %9.1f ms  %s\n", step.ok ? "ok" : "FAIL", step.name.c_str(), step.ms,
              step.detail.c_str());
  std::fflush(stdout);
}

// std::map iterates in key order, so {3: 2, 7: 1} prints "kind 3: 2, kind 7: 1". An empty second
// prints "nothing received".
std::string KindCounts(const std::map<int, int>& kinds) {
  std::string text;
  for (const auto& [kind, count] : kinds) {
    text += (text.empty() ? "" : ", ") + std::string("kind ") + std::to_string(kind) + ": " +
            std::to_string(count);
  }
  return text.empty() ? "nothing received" : text;
}

nlohmann::json StepJson(const probe::Step& step) {
  return {{"name", step.name}, {"ok", step.ok}, {"ms", step.ms}, {"detail", step.detail}};
}

std::string Dump(const nlohmann::json& value) {
  // The dump has no indentation and does not force ASCII. Invalid UTF-8 in host, detail or outcome
  // strings is replaced with U+FFFD instead of making dump throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  const probe::Arguments args = Parse(argc, argv);
  const auto& options = args.options;
  // In JSON mode stdout carries only JSON lines: one object per watch second, then the final
  // summary. The header and step lines are suppressed.
  if (!args.json) {
    std::printf("Checking the Quorvane server at %s port %u (each step waits at most %.1f s)\n",
                EscapeForLog(options.host).c_str(), options.port,
                static_cast<double>(options.timeout.count()) / 1000.0);
    std::fflush(stdout);
  }
  // The step callback does nothing in JSON mode because the steps reappear in the final object.
  auto on_step = [&](const probe::Step& step) {
    if (!args.json) PrintStep(step);
  };
  auto on_watch = [&](const probe::WatchLine& line) {
    if (args.json) {
      nlohmann::json kinds = nlohmann::json::object();
      // JSON object keys must be strings, so kind 3 becomes the key "3".
      for (const auto& [kind, count] : line.kinds) kinds[std::to_string(kind)] = count;
      std::printf("%s\n",
                  Dump({{"second", line.second}, {"bytes", line.bytes}, {"kinds", kinds}}).c_str());
    } else {
      std::printf("  watch  second %d: %zu bytes; %s\n", line.second, line.bytes,
                  KindCounts(line.kinds).c_str());
    }
    std::fflush(stdout);
  };
  // Run blocks until the exchange ends. Both callbacks are called from inside it, as each step
  // finishes and as each watched second passes.
  probe::Probe run(options, on_step, on_watch);
  const probe::Result result = run.Run();
  // The Exit value is the process status, so it is both printed and returned.
  const int code = static_cast<int>(result.exit);
  if (args.json) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& step : result.steps) steps.push_back(StepJson(step));
    nlohmann::json out = {
        {"host", options.host}, {"port", options.port},      {"addresses", result.addresses},
        {"steps", steps},       {"outcome", result.outcome}, {"exit_code", code},
    };
    // These fields are written only when the probe got far enough to set them: connected_to when
    // non-empty, and the numbers when non-negative.
    if (!result.connected_to.empty()) out["connected_to"] = result.connected_to;
    if (result.slot >= 0) out["slot"] = result.slot;
    if (result.capacity >= 0) out["capacity"] = result.capacity;
    if (result.players_below >= 0) out["other_players_at_least"] = result.players_below;
    std::printf("%s\n", Dump(out).c_str());
  } else {
    // The outcome sentence is followed by the numeric status so a user can look it up in --help.
    std::printf("%s\n(exit status %d; quorvane-probe --help explains them)\n",
                result.outcome.c_str(), code);
  }
  return code;
}
